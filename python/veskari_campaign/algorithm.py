"""Naming the algorithm under test, and importing it where it runs.

A reference is "FILE.py:CLASS" or "package.module:CLASS". Workers import the
class from it; the class itself never travels (plain pickle cannot find a
class defined in __main__, and cloudpickle cannot rebuild one whose base has
pybind11's metaclass).
"""
import importlib
import importlib.util
import os
import sys

from ._util import sha256_file
from .errors import CampaignError

HOOKS = ("_init", "_tick", "_cleanup")


def parse_reference(reference):
    """A reference string or a class object -> {"file", "module", "class"}
    with exactly one of file and module set."""
    if isinstance(reference, type):
        return _reference_of_class(reference)
    if not isinstance(reference, str) or ":" not in reference:
        raise CampaignError("algorithm %r: expected FILE.py:CLASS or MODULE:CLASS" % (reference,))
    where, _, name = reference.rpartition(":")
    if not where or not name.isidentifier():
        raise CampaignError("algorithm %r: expected FILE.py:CLASS or MODULE:CLASS" % reference)
    if where.endswith(".py") or os.sep in where or os.path.isfile(where):
        path = os.path.abspath(where)
        if not os.path.isfile(path):
            raise CampaignError("algorithm %s: no such file" % where)
        return {"file": path, "module": None, "class": name}
    if not all(part.isidentifier() for part in where.split(".")):
        raise CampaignError("algorithm %r: %r is neither a .py file nor a module name"
                            % (reference, where))
    return {"file": None, "module": where, "class": name}


def _reference_of_class(cls):
    if "<locals>" in cls.__qualname__ or "." in cls.__qualname__:
        raise CampaignError("algorithm class %s is not defined at the top level of a module: "
                            "workers import it by name" % cls.__qualname__)
    module = sys.modules.get(cls.__module__)
    path = getattr(module, "__file__", None)
    if cls.__module__ == "__main__":
        if not path:
            raise CampaignError("algorithm class %s is defined in an interactive session: "
                                "put it in a file, workers import it from there" % cls.__name__)
        return {"file": os.path.abspath(path), "module": None, "class": cls.__name__}
    return {"file": None, "module": cls.__module__, "class": cls.__name__}


def describe(reference):
    """How a parsed reference is written: the form the user can pass again."""
    return "%s:%s" % (reference["file"] or reference["module"], reference["class"])


def import_reference(reference):
    """Imports the class; returns (class, file it came from). Raises
    CampaignError with a one-line reason."""
    label = describe(reference)
    try:
        if reference["file"]:
            module = _import_file(reference["file"])
        else:
            module = importlib.import_module(reference["module"])
    except CampaignError:
        raise
    except SystemExit as e:
        raise CampaignError("algorithm %s: importing it called exit(%s)" % (label, e.code))
    except BaseException as e:
        raise CampaignError("algorithm %s: import failed: %s: %s"
                            % (label, type(e).__name__, _one_line(e)))
    try:
        cls = getattr(module, reference["class"])
    except AttributeError:
        raise CampaignError("algorithm %s: the module has no %s" % (label, reference["class"]))
    except Exception as e:
        raise CampaignError("algorithm %s: %s: %s" % (label, type(e).__name__, _one_line(e)))
    check_class(cls, label)
    return cls, os.path.abspath(module.__file__) if getattr(module, "__file__", None) else None


def check_class(cls, label):
    import veskari
    base = veskari.BenchmarkingInterface
    if not isinstance(cls, type) or not issubclass(cls, base) or cls is base:
        raise CampaignError("algorithm %s: not a subclass of veskari.BenchmarkingInterface" % label)
    missing = [h for h in HOOKS if getattr(cls, h, None) is getattr(base, h)]
    if missing:
        raise CampaignError("algorithm %s: does not define %s (every trial would fail)"
                            % (label, ", ".join(missing)))


def _import_file(path):
    # As when the file is run as a script: its own directory comes first, so
    # that it finds the modules beside it.
    directory = os.path.dirname(path)
    if directory not in sys.path:
        sys.path.insert(0, directory)
    stem = os.path.splitext(os.path.basename(path))[0]
    name = stem if stem.isidentifier() and stem not in sys.modules else \
        "veskari_campaign_algorithm_" + sha256_file(path)[:16]
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None:
        raise CampaignError("algorithm %s: cannot be imported as a Python file" % path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return module


def _one_line(error):
    text = str(error).strip().splitlines()
    return text[0] if text else ""
