"""Reading a campaign's descriptions: the plain list of the module's
description fields, or the grid form that expands to it.

List form, one object per description (``procedural_descriptions`` may be
left out):

    [{"world_name": "forest", "mission_name": "cross_forest", "trials": 3,
      "procedural_descriptions": [{"procedural_location": "clearing", "radius": 20, "seed": 1}]}]

Grid form: every mission times every seed, missions outer, seeds inner. A
mission without procedural locations gives one description, not one per seed.

    {"missions": [{"world_name": "forest", "mission_name": "cross_forest",
                   "procedural_locations": [{"procedural_location": "clearing", "radius": 20}]}],
     "seeds": {"from": 1, "to": 100},
     "trials": 3}

Everything is checked here, before anything starts, against the JSON Schema
descriptions.schema.json beside this file (README "Campaigns" shows it): a
wrong field is a CampaignError naming the description and the field. What a
schema cannot say (seeds.to below seeds.from, procedural locations without
seeds, radii that are not finite, names holding a NUL or text that is not
UTF-8, sizes beyond MAX_DESCRIPTIONS and MAX_TRIALS) is checked after it. The
file itself is read only up to MAX_FILE_BYTES. What only the simulator knows
(its worlds, missions, locations and radii) is checked against one by
names.py before anything flies.
"""
import functools
import hashlib
import json
import math
import os

from .errors import CampaignError

SCHEMA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "descriptions.schema.json")
MAX_SEEDS = 1000000
# Bounds on what one campaign plans, so that a typo cannot ask for memory or
# files without end: the expanded list, the planned trials (each has a row in
# trials.csv, flown or not), and the bytes of the descriptions file.
MAX_DESCRIPTIONS = 1000000
MAX_TRIALS = 10000000
MAX_FILE_BYTES = 64 << 20
# The first error of a value: document order, and of one object its own
# shape before its fields.
_KEYWORD_ORDER = {"type": 0, "additionalProperties": 1, "required": 2}
# Messages of the schema's titled parts; `where` names the place.
_MESSAGES = {
    "descriptions": "the list of descriptions is empty",
    "text": "%(where)s must be a string, got %(kind)s",
    "count": "%(where)s must be an integer from 0 to 2147483647, got %(value)s",
    "seed": "%(where)s must be an integer from -2147483648 to 2147483647, got %(value)s",
    "radius": "%(where)s must be a number of metres, 0 or more, got %(value)s",
    "procedural_descriptions": "%(where)s must be a list, got %(kind)s",
    "procedural_locations": "%(where)s must be a list",
    "missions": "grid: 'missions' must be a non-empty list",
    "seed_list": "grid: 'seeds' is an empty list",
}


# A value or name in a message, at most: a megabyte-long one stays one
# readable line.
SHOWN_CHARS = 200


def shown(text):
    """`text` cut to SHOWN_CHARS, saying how long it was."""
    if len(text) <= SHOWN_CHARS:
        return text
    return "%s... (%d characters)" % (text[:SHOWN_CHARS], len(text))


def _json(value):
    return shown(json.dumps(value))


def _kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "a list"
    return "an object"


@functools.lru_cache(maxsize=None)
def schema():
    with open(SCHEMA_FILE, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


@functools.lru_cache(maxsize=None)
def _validator(definition):
    """A validator of one part of the schema; integers are whole numbers
    only, as the module's fields are."""
    import jsonschema
    base = jsonschema.Draft7Validator
    checker = base.TYPE_CHECKER.redefine(
        "integer", lambda _, value: isinstance(value, int) and not isinstance(value, bool))
    cls = jsonschema.validators.extend(base, type_checker=checker)
    whole = schema()
    return cls(whole["definitions"][definition], resolver=jsonschema.RefResolver.from_schema(whole))


def _where(form, path):
    """How today's messages name a place: "description 3.trials",
    "grid: missions[0].procedural_locations[1].radius"."""
    path = list(path)
    if form == "list":
        text = "description %d" % path.pop(0) if path else ""
    else:
        text = "grid" + (": %s" % path.pop(0) if path else "")
    return text + "".join("[%d]" % p if isinstance(p, int) else "." + p for p in path)


def _first_error(definition, value, prefix=()):
    """(path, error) of the first schema error of `value`, or None."""
    errors = list(_validator(definition).iter_errors(value))
    if not errors:
        return None

    def rank(error):
        positions, node = [], value
        for p in error.absolute_path:
            positions.append(list(node).index(p) if isinstance(node, dict) else p)
            node = node[p]
        return positions, _KEYWORD_ORDER.get(error.validator, 3)
    error = min(errors, key=rank)
    path = prefix + tuple(error.absolute_path)
    if error.validator == "oneOf":
        # The seeds: a list of them, or else a range object.
        branch = "seed_list" if isinstance(error.instance, list) else "seed_range"
        return _first_error(branch, error.instance, path)
    return path, error


def _message(form, path, error):
    where, part, value = _where(form, path), error.schema, error.instance
    if error.validator == "type" and part.get("type") == "object":
        return "%s: expected an object, got %s" % (where, _kind(value))
    if error.validator == "additionalProperties":
        unknown = [k for k in value if k not in part["properties"]][0]
        return "%s: unknown field '%s' (allowed: %s)" % (where, unknown, ", ".join(part["properties"]))
    if error.validator == "required":
        missing = [k for k in part["required"] if k not in value][0]
        return "%s: missing field '%s'" % (where, missing)
    template = _MESSAGES.get(part.get("title"), "%(where)s: %(error)s")
    return template % {"where": where, "kind": _kind(value), "value": _json(value),
                       "error": shown(error.message)}


def _check(form, value):
    found = _first_error("list" if form == "list" else "grid", value)
    if found is not None:
        raise CampaignError(_message(form, *found))


def _radius(value, where):
    if not math.isfinite(value):
        raise CampaignError(_MESSAGES["radius"] % {"where": where, "value": _json(value)})
    return float(value)


def _text(value, where):
    """A name the module and the simulator can take: UTF-8 text (a JSON
    escape can spell a lone surrogate, which is not) without NUL, which
    would cut the name short on its way to the simulator."""
    if "\0" in value:
        raise CampaignError("%s holds a NUL character: %s" % (where, _json(value)))
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise CampaignError("%s is not valid UTF-8 text: %s" % (where, _json(value)))
    return value


def _normalised(d, where):
    """A checked description with radius as float and
    procedural_descriptions always present."""
    entries = d.get("procedural_descriptions", [])
    return {"world_name": _text(d["world_name"], where + ".world_name"),
            "mission_name": _text(d["mission_name"], where + ".mission_name"), "trials": d["trials"],
            "procedural_descriptions": [
                {"procedural_location": _text(p["procedural_location"],
                                              "%s.procedural_descriptions[%d].procedural_location"
                                              % (where, j)),
                 "radius": _radius(p["radius"], "%s.procedural_descriptions[%d].radius" % (where, j)),
                 "seed": p["seed"]} for j, p in enumerate(entries)]}


def _seeds(value):
    if isinstance(value, list):
        return list(value)
    first, last = value["from"], value["to"]
    if last < first:
        raise CampaignError("grid: seeds.to (%d) is below seeds.from (%d)" % (last, first))
    if last - first >= MAX_SEEDS:
        raise CampaignError("grid: more than a million seeds")
    return list(range(first, last + 1))


def expand_grid(grid, places=None):
    """A checked grid's descriptions: missions outer, seeds inner. `places`,
    a list, gets where each came from in the grid."""
    seeds = _seeds(grid["seeds"]) if "seeds" in grid else None
    planned = sum(len(seeds) if m.get("procedural_locations") and seeds else 1
                  for m in grid["missions"])
    if planned > MAX_DESCRIPTIONS:
        raise CampaignError("grid: %d descriptions; a campaign holds at most %d"
                            % (planned, MAX_DESCRIPTIONS))
    out = []
    for m, mission in enumerate(grid["missions"]):
        where = "grid: missions[%d]" % m
        world = _text(mission["world_name"], where + ".world_name")
        name = _text(mission["mission_name"], where + ".mission_name")
        locations = [(_text(p["procedural_location"],
                            "%s.procedural_locations[%d].procedural_location" % (where, i)),
                      _radius(p["radius"], "%s.procedural_locations[%d].radius" % (where, i)))
                     for i, p in enumerate(mission.get("procedural_locations", []))]
        if locations and seeds is None:
            raise CampaignError("%s has procedural locations but the grid has no 'seeds'" % where)
        for seed in (seeds if locations else [None]):
            out.append({"world_name": world, "mission_name": name,
                        "trials": mission.get("trials", grid["trials"]),
                        "procedural_descriptions": [
                            {"procedural_location": location, "radius": radius, "seed": seed}
                            for location, radius in locations]})
            if places is not None:
                places.append(where if seed is None else "%s seed %d" % (where, seed))
    return out


def _planned_trials(descriptions):
    total = sum(max(0, d["trials"]) for d in descriptions)
    if total > MAX_TRIALS:
        raise CampaignError("%d trials planned; a campaign holds at most %d (each is a row of "
                            "trials.csv)" % (total, MAX_TRIALS))
    return descriptions


def parse_descriptions(value, source="descriptions", places=None):
    """The checked, expanded list from already parsed JSON. `places`, a
    list, gets each description's place in the input ("description 3",
    "grid: missions[1] seed 7") for messages about it."""
    try:
        if isinstance(value, dict):
            _check("grid", value)
            return _planned_trials(expand_grid(value, places))
        if not isinstance(value, list):
            raise CampaignError("expected a list of descriptions or a grid object, got %s"
                                % _kind(value))
        if len(value) > MAX_DESCRIPTIONS:
            raise CampaignError("%d descriptions; a campaign holds at most %d"
                                % (len(value), MAX_DESCRIPTIONS))
        _check("list", value)
        if places is not None:
            places.extend("description %d" % i for i in range(len(value)))
        return _planned_trials([_normalised(d, "description %d" % i) for i, d in enumerate(value)])
    except CampaignError as e:
        raise CampaignError("%s: %s" % (source, e))
    except RecursionError:
        raise CampaignError("%s: nested too deeply to be descriptions" % source)


def load_descriptions(path, places=None):
    """Reads, checks and expands a descriptions file. Returns (descriptions,
    sha256 of the file's bytes)."""
    try:
        with open(path, "rb") as f:
            # Bounded: /dev/zero or a huge file by mistake is refused, not read.
            data = f.read(MAX_FILE_BYTES + 1)
    except OSError as e:
        raise CampaignError("descriptions file %s: %s" % (path, e.strerror or e))
    if len(data) > MAX_FILE_BYTES:
        raise CampaignError("descriptions file %s: larger than %d MiB; not a descriptions file?"
                            % (path, MAX_FILE_BYTES >> 20))
    try:
        value = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise CampaignError("descriptions file %s: not UTF-8 text" % path)
    except RecursionError:
        raise CampaignError("descriptions file %s: nested too deeply to be descriptions" % path)
    except ValueError as e:
        raise CampaignError("descriptions file %s: not valid JSON: %s" % (path, e))
    return (parse_descriptions(value, "descriptions file %s" % path, places),
            hashlib.sha256(data).hexdigest())


def canonical(descriptions):
    """Bytes that identify a checked list, for descriptions given as data."""
    return json.dumps(descriptions, sort_keys=True, separators=(",", ":")).encode("utf-8")


def label(description):
    """Short human name: world/mission seeds 1,2."""
    seeds = sorted({p["seed"] for p in description["procedural_descriptions"]})
    text = "%s/%s" % (description["world_name"], description["mission_name"])
    if seeds:
        text += " seed " + ",".join(str(s) for s in seeds)
    return text
