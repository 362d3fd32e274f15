"""The veskari module as the campaign uses it, like any user would:
importing it (installed, or from a source checkout's build tree), what
identifies a build, a description object from checked fields, the results
file its `run` leaves, and which of its errors are settled answers.
"""
import glob
import json
import os
import re
import sys

from . import locate
from ._util import sha256_file
from .errors import CampaignError

RESULTS_PATTERN = "Veskari_*.json"
# The note an error reply's exception carries: the simulator's own message.
REPLY_NOTE = re.compile(r"^The simulator's error in \S+: ")
# What the link says when the simulator is gone, stalled or garbled: faults of
# the simulator or the connection, never of the algorithm that made the call.
CONNECTION_FAULTS = ("rpc::timeout: ", "rpc: invalid MessagePack from ")
# A trial's MissionStatus when it reached its goal.
COMPLETED_STATUS = "Completed"


def import_veskari():
    """Imports the module as this interpreter finds it, else from the source
    checkout's build tree. Returns the module."""
    try:
        import veskari
        return veskari
    except ImportError as first:
        build = locate.checkout_build_dir()
        directory = os.path.join(build, "python") if build else None
        if directory and glob.glob(os.path.join(directory, "veskari*.so")):
            sys.path.insert(0, directory)
            try:
                import veskari
                return veskari
            except ImportError as e:
                first = e
        raise CampaignError("cannot import the veskari module: %s (install it, or set PYTHONPATH "
                            "to the directory that holds it)" % first)


def identity():
    """{"file", "sha256", "version"} of the module this process imports."""
    import veskari
    path = os.path.realpath(veskari.__file__)
    try:
        import importlib.metadata
        version = importlib.metadata.version("veskari")
    except Exception:
        version = None
    return {"file": path, "sha256": sha256_file(path), "version": version}


def build_description(description):
    """A veskari.BenchmarkingDescription of checked description fields."""
    import veskari
    d = veskari.BenchmarkingDescription()
    d.world_name = description["world_name"]
    d.mission_name = description["mission_name"]
    d.trials = description["trials"]
    entries = []
    for p in description["procedural_descriptions"]:
        e = veskari.ProceduralGenerationDescription()
        e.procedural_location = p["procedural_location"]
        e.radius = p["radius"]
        e.seed = p["seed"]
        entries.append(e)
    d.procedural_descriptions = entries
    return d


def read_single_result(directory):
    """The one description's entry of the results file a `run` of one
    description left in `directory`: (entry, path, None), or (None, None,
    why not)."""
    files = glob.glob(os.path.join(directory, RESULTS_PATTERN))
    if len(files) != 1:
        return None, None, "the module left %d results files" % len(files)
    try:
        benchmarks = _benchmarks(files[0])
        if len(benchmarks) != 1:
            return None, None, "the results document holds %d descriptions" % len(benchmarks)
        return benchmarks[0], files[0], None
    except (OSError, ValueError, KeyError, TypeError) as e:
        return None, None, "the results file cannot be read: %s" % e


def _benchmarks(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))["Benchmarks"]


def read_entry(path):
    """The first description's entry of a results file."""
    return _benchmarks(path)[0]


def trial_results(entry):
    """The per-trial results of one description's entry."""
    return entry.get("Results", [])


def is_settled(error):
    """True for the module's errors that give the same answer however often
    a description runs, so that running it again is pointless: its check of
    the description against the simulator's worlds (an unknown world, an
    unknown procedural location), and the simulator refusing to load the
    world or mission (the module's "Unknown exception", which names
    neither)."""
    if not isinstance(error, RuntimeError):
        return False
    text = str(error)
    return (text == "Unknown exception"
            or (text.startswith("The world '") and text.endswith("' does not exist."))
            or (text.startswith("The procedural location '") and "' does not exist in world '" in text
                and text.endswith("'.")))


def simulator_message(error):
    """The simulator's own words in an error reply's exception (its note),
    else the exception's text."""
    notes = [n.strip() for n in getattr(error, "__notes__", None) or [] if n.strip()]
    return REPLY_NOTE.sub("", notes[-1]) if notes else str(error)


def is_connection_fault(error):
    """True for the link's errors that mean the simulator died, stalled or
    sent garbage: such an exception passing through a hook is no fault of
    the algorithm."""
    return isinstance(error, RuntimeError) and str(error).startswith(CONNECTION_FAULTS)
