"""Dataclasses to and from their JSON form, for the campaign folder's types
and the messages between driver, workers and runners.

A field's JSON key is its name, or `key(...)`'s where the name is a Python
keyword ("class"). Nested dataclasses, lists of them and Optional ones are
converted by their annotations; everything else is taken as it is. Reading
is lenient: a missing key takes the field's default, a key nobody declared is
ignored, so a later version may add fields without breaking earlier readers.
"""
import dataclasses
import typing


def key(name, **kwargs):
    """A field whose JSON key differs from its Python name."""
    metadata = dict(kwargs.pop("metadata", {}), json=name)
    return dataclasses.field(metadata=metadata, **kwargs)


def _json_key(f):
    return f.metadata.get("json", f.name)


def to_json(value):
    """The JSON form: dicts in field order, nested types converted. Fields
    that hold no dataclass (a results document, say) are taken as they are,
    not copied."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        hints = _hints(type(value))
        out = {}
        for f in dataclasses.fields(value):
            item = getattr(value, f.name)
            inner, _ = _dataclass_in(hints[f.name])
            out[_json_key(f)] = item if inner is None or item is None else to_json(item)
        return out
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


def _dataclass_in(annotation):
    """The dataclass an annotation holds (T, Optional[T]) and whether it is a
    list of them (List[T]), or (None, False)."""
    origin = typing.get_origin(annotation)
    args = typing.get_args(annotation)
    if origin is typing.Union:
        inner = [a for a in args if a is not type(None)]
        return _dataclass_in(inner[0]) if len(inner) == 1 else (None, False)
    if origin is list and args and dataclasses.is_dataclass(args[0]):
        return args[0], True
    if dataclasses.is_dataclass(annotation):
        return annotation, False
    return None, False


def _hints(cls):
    hints = cls.__dict__.get("_json_hints")
    if hints is None:
        hints = typing.get_type_hints(cls)
        setattr(cls, "_json_hints", hints)
    return hints


def _plan(cls):
    """(name, JSON key, inner dataclass or None, list of them) of each
    field `from_json` sets, worked out once per class: reading 20,000
    records spends its time here otherwise."""
    plan = cls.__dict__.get("_json_plan")
    if plan is None:
        hints = _hints(cls)
        plan = [(f.name, _json_key(f)) + _dataclass_in(hints[f.name])
                for f in dataclasses.fields(cls) if f.init]
        setattr(cls, "_json_plan", plan)
    return plan


def from_json(cls, value):
    """An instance of `cls` from its JSON form. Raises TypeError when `value`
    is not an object or a field without default is missing."""
    if not isinstance(value, dict):
        raise TypeError("%s: expected an object, got %s" % (cls.__name__, type(value).__name__))
    kwargs = {}
    for name, json_key, inner, many in _plan(cls):
        if json_key not in value:
            continue
        raw = value[json_key]
        if inner is None or raw is None:
            kwargs[name] = raw
        elif many:
            if not isinstance(raw, list):
                raise TypeError("%s.%s: expected a list" % (cls.__name__, name))
            kwargs[name] = [from_json(inner, item) for item in raw]
        else:
            kwargs[name] = from_json(inner, raw)
    return cls(**kwargs)


class JsonForm:
    """Mixin: `to_json()` and `from_json(value)` for a dataclass."""

    def to_json(self):
        return to_json(self)

    @classmethod
    def from_json(cls, value):
        return from_json(cls, value)
