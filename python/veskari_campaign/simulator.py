"""The reference simulator, veskari-sim, as the campaign and the report see
it; nothing else in the package knows its command line, its output or its
metrics:

- finding the binary, and what identifies a build (path, version, sha256);
- starting it in lockstep on loopback, serving only its starter's user,
  and reading the port it announces and the worlds folder it loads;
- its compute latency (`--latency`): the text it takes, checked before
  anything starts, and what identifies it;
- the world files, each identified by its content (WorldFile), and what a
  simulator offers (Catalogue: worlds, missions, procedural locations, the
  radii it takes), asked of a short-lived one through the module;
- the world geometry it describes for maps (`--describe-world`), parsed
  into a WorldMap for drawing;
- its metrics: how a flight ended, in the campaign's outcome vocabulary
  (outcomes.py), and the flight's figures.

Supporting another simulator build means changing this module only.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from ._util import as_number, popen_tied, scratch_folder, sha256_file
from .errors import CampaignError
from .jsonform import JsonForm
from .outcomes import COMPLETED, NAMES, UNKNOWN
from .veskari_module import COMPLETED_STATUS, simulator_message

PROGRAM = "veskari-sim"
START_SECONDS = 20.0
DESCRIBE_SECONDS = 60.0
# Printed once it listens: "veskari-sim listening on HOST:PORT".
LISTENING = re.compile(r"listening on (\S+):(\d+)\s*$")
# On standard error just before: "veskari-sim: 3 worlds from DIR, lockstep, ...".
WORLDS_FROM = re.compile(r"^veskari-sim: \d+ worlds? from (.*), (?:realtime|lockstep)", re.M)
WORLDS_OPTION = "--worlds"
# Connections from other users' processes are closed as they are accepted.
ALLOW_UID_OPTION = "--allow-uid"
DESCRIBE_OPTION = "--describe-world"
LATENCY_OPTION = "--latency"
# A sampled latency's distribution file is read whole to hash it.
LATENCY_FILE_LIMIT = 64 << 20
# The metrics' failure_reason, for metrics without an outcome: older builds
# call a hard landing "ground_impact", newer ones "ground".
# The metrics that say how the flight ended, in the simulator's own words:
# `outcome_of` turns them into the campaign's one vocabulary.
STATUS_METRICS = ("status", "failure_reason", "outcome")
FAILURE_REASONS = {"collision": "collision", "ground_impact": "ground", "ground": "ground",
                   "out_of_bounds": "out_of_bounds", "timeout": "timeout"}


# -- the binary and its identity -----------------------------------------------


def find(explicit=None, build_dir=None):
    """The veskari-sim to start: the given path, $VESKARI_SIM, the source
    checkout's build tree (`build_dir`), the PATH, then this interpreter's
    prefix."""
    if explicit:
        path = os.path.abspath(explicit)
        if not os.path.isfile(path) or not os.access(path, os.X_OK):
            raise CampaignError("simulator %s: not an executable file" % explicit)
        return path
    candidates = []
    if os.environ.get("VESKARI_SIM"):
        candidates.append(os.environ["VESKARI_SIM"])
    if build_dir:
        candidates.append(os.path.join(build_dir, "sim", PROGRAM))
    on_path = shutil.which(PROGRAM)
    if on_path:
        candidates.append(on_path)
    candidates.append(os.path.join(sys.prefix, "bin", PROGRAM))
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise CampaignError("%s not found (looked at %s): pass --simulator PATH or set VESKARI_SIM"
                        % (PROGRAM, ", ".join(candidates)))


@dataclass
class Identity(JsonForm):
    """What tells one simulator build from another. Records and the manifest
    keep `summary()`."""
    path: str
    sha256: str
    version: Optional[str] = None
    describes_worlds: bool = False
    takes_latency: bool = False

    def summary(self):
        return {"path": self.path, "sha256": self.sha256, "version": self.version}


def _output(path, option):
    try:
        done = subprocess.run([path, option], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None, b""
    return done.returncode, done.stdout + done.stderr


def identify(path):
    path = os.path.realpath(path)
    status, text = _output(path, "--version")
    lines = text.decode("utf-8", "replace").strip().splitlines()
    version = lines[0] if status == 0 and lines else None
    # Builds before world descriptions do not list the option.
    _, helped = _output(path, "--help")
    return Identity(path=path, sha256=sha256_file(path), version=version,
                    describes_worlds=DESCRIBE_OPTION.encode() in helped,
                    takes_latency=LATENCY_OPTION.encode() in helped)


# -- compute latency ---------------------------------------------------------------


@dataclass
class Latency(JsonForm):
    """The simulator's compute-latency mode as a campaign runs it: `text` is
    the option's value as passed (a sampled file's path absolute, numbers in
    one spelling, so that "fixed:0.150" and "fixed:0.15" are one campaign);
    `sha256` the sampled distribution file's content."""
    mode: str                           # fixed, measured, sampled
    text: str
    sha256: Optional[str] = None


def _latency_number(mode, value, what):
    import math
    try:
        number = float(value)
    except ValueError:
        number = None
    if number is None or not math.isfinite(number) or number < 0:
        raise CampaignError("%s %s:%s: the %s must be a finite number, 0 or more"
                            % (LATENCY_OPTION, mode, value, what))
    return number


def parse_latency(text):
    """A Latency from `--latency`'s value (fixed:SECONDS, measured[:SCALE],
    sampled:FILE), None for "none" or no value. CampaignError, one line
    naming the option, for anything the simulator would refuse at start
    that can be seen here: an unknown mode, a number that is not finite or
    is negative, a distribution file that cannot be read."""
    if text is None or text == "none":
        return None
    if not isinstance(text, str):
        raise CampaignError("%s must be text such as fixed:0.15 (got %r)" % (LATENCY_OPTION, text))
    mode, colon, value = text.partition(":")
    if mode == "fixed" and colon and value:
        return Latency("fixed", "fixed:%r" % _latency_number(mode, value, "delay in seconds"))
    if mode == "measured":
        if not colon:
            return Latency("measured", "measured")
        scale = _latency_number(mode, value, "scale")
        return Latency("measured", "measured" if scale == 1 else "measured:%r" % scale)
    if mode == "sampled" and colon and value:
        path = os.path.abspath(os.path.expanduser(value))
        try:
            if not os.path.isfile(path):
                raise OSError("not a file")
            if os.path.getsize(path) > LATENCY_FILE_LIMIT:
                raise OSError("larger than %d MiB" % (LATENCY_FILE_LIMIT >> 20))
            digest = sha256_file(path)
        except OSError as e:
            raise CampaignError("%s sampled:%s: the distribution file cannot be read (%s)"
                                % (LATENCY_OPTION, path, e.strerror or e))
        return Latency("sampled", "sampled:" + path, digest)
    raise CampaignError("%s %s: expected none, fixed:SECONDS, measured[:SCALE] or sampled:FILE"
                        % (LATENCY_OPTION, text))


def latency_arguments(latency):
    """The simulator's arguments for a Latency's text (or the text itself),
    none without one."""
    text = getattr(latency, "text", latency)
    return [LATENCY_OPTION, text] if text else []


# -- one running simulator -------------------------------------------------------


def worlds_arguments(worlds):
    return [WORLDS_OPTION, worlds] if worlds else []


def start_command(path, lockstep, worlds=None, uid=None, latency=None):
    """The command line of a campaign's simulator: lockstep, loopback, a
    free port, the campaign's latency, and only `uid`'s processes (default:
    this process's user) served, so that no other local user can load
    worlds, steer the vehicle or cancel the mission of a run."""
    return ([path, "--host", "127.0.0.1", "--port", "0", "--lockstep", repr(float(lockstep))]
            + worlds_arguments(worlds) + latency_arguments(latency)
            + [ALLOW_UID_OPTION, str(os.getuid() if uid is None else uid)])


class Simulator:
    """veskari-sim in lockstep on 127.0.0.1, serving this process's user
    only (start_command), its output in `scratch`; dies with the process
    that started it. `worlds`: its worlds folder, None for the simulator's
    own; `worlds_dir` is the one it says it loaded (None for builds that do
    not say)."""

    def __init__(self, path, lockstep, scratch, worlds=None, latency=None):
        self.out_path = os.path.join(scratch, "simulator.out")
        self.err_path = os.path.join(scratch, "simulator.err")
        self.worlds_dir = None
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = popen_tied(
                start_command(path, lockstep, worlds, latency=latency),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, close_fds=True)
        deadline = time.monotonic() + START_SECONDS
        self.port = None
        while self.port is None:
            with open(self.out_path, "rb") as f:
                match = LISTENING.search(f.readline().decode("utf-8", "replace"))
            if match:
                self.port = int(match.group(2))
                self.worlds_dir = self._worlds_dir()
            elif self.process.poll() is not None:
                errors = self.errors()
                if ALLOW_UID_OPTION in errors:
                    # Never started open to every local user instead.
                    errors += " (a build without %s: rebuild it)" % ALLOW_UID_OPTION
                raise CampaignError("the simulator %s exited with status %s at start: %s"
                                    % (path, self.process.returncode, errors))
            elif time.monotonic() > deadline:
                self.stop()
                raise CampaignError("the simulator %s did not report its port within %.0f s"
                                    % (path, START_SECONDS))
            else:
                time.sleep(0.005)

    def _worlds_dir(self):
        # Written and flushed before the line on standard output.
        try:
            with open(self.err_path, "rb") as f:
                match = WORLDS_FROM.search(f.read(1 << 16).decode("utf-8", "replace"))
        except OSError:
            return None
        return os.path.abspath(match.group(1)) if match else None

    def errors(self):
        """Its last lines on standard error, as one line."""
        try:
            with open(self.err_path, "rb") as f:
                text = f.read()[-2000:].decode("utf-8", "replace").strip()
        except OSError:
            return ""
        return " | ".join(text.splitlines()[-5:])

    def exit_note(self):
        """Why the module lost it, for an error message: '' while it runs."""
        if self.process.poll() is None:
            return ""
        errors = self.errors()
        return " (the simulator had exited with status %s%s)" % (
            self.process.returncode, ": " + errors if errors else "")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


# -- the world files and what a simulator offers ------------------------------------


@dataclass
class WorldFile(JsonForm):
    """One world file as the simulator reads it: its content hash, and a
    short hash of each part, so that a changed world can be said in words
    ("mission 'cross_forest', obstacles")."""
    file: str
    sha256: str
    parts: Dict[str, str] = field(default_factory=dict)


def _digest(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]


def _parts(world):
    parts = {}
    for key, value in world.items():
        named = isinstance(value, list) and value and \
            all(isinstance(v, dict) and isinstance(v.get("name"), str) for v in value)
        if named and key in ("missions", "procedural_locations"):
            word = "mission" if key == "missions" else "procedural location"
            for v in value:
                parts["%s '%s'" % (word, v["name"])] = _digest(v)
        else:
            parts[key] = _digest(value)
    return parts


def world_files(directory):
    """{world name: WorldFile} of the world files in a worlds folder, read
    as the simulator reads them (`*.json`, the name inside the file). A file
    that is not a JSON object with a name, and every file of a name that two
    files claim, is left out: the simulator refuses those too."""
    found = {}
    try:
        names = sorted(n for n in os.listdir(directory) if n.endswith(".json"))
    except OSError:
        return {}
    for n in names:
        path = os.path.join(directory, n)
        try:
            with open(path, "rb") as f:
                data = f.read()
            world = json.loads(data.decode("utf-8"))
        except (OSError, ValueError, RecursionError):
            continue
        if not isinstance(world, dict) or not isinstance(world.get("name"), str):
            continue
        found.setdefault(world["name"], []).append(
            WorldFile(file=path, sha256=hashlib.sha256(data).hexdigest(), parts=_parts(world)))
    return {name: files[0] for name, files in found.items() if len(files) == 1}


# A mission's time limit, simulated seconds, where its world file gives none.
MISSION_TIME_LIMIT = 60.0


def mission_time_limits(directory):
    """{world name: {mission name: time limit in simulated seconds}} of the
    world files in a worlds folder, read as world_files reads them."""
    limits = {}
    for name, world_file in world_files(directory).items():
        try:
            with open(world_file.file, "rb") as f:
                world = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError, RecursionError):
            continue
        missions = world.get("missions")
        for m in missions if isinstance(missions, list) else []:
            if not isinstance(m, dict) or not isinstance(m.get("name"), str):
                continue
            limit = as_number(m.get("time_limit", MISSION_TIME_LIMIT))
            if limit > 0:
                limits.setdefault(name, {})[m["name"]] = limit
    return limits


def world_changes(old, new):
    """In words, what differs between two WorldFiles of one world."""
    old_parts, new_parts = old.parts or {}, new.parts or {}
    changed = [k for k in new_parts if old_parts.get(k) != new_parts[k]]
    changed += ["%s removed" % k for k in old_parts if k not in new_parts]
    return ", ".join(changed) if changed else "the file's text only"


class Catalogue:
    """What a simulator offers, asked of a short-lived one (the campaign's
    build, worlds folder and lockstep step) through the module, as a run
    would ask: its worlds, each world's missions and procedural locations,
    and whether it takes a location's radius and seed. Use as a context
    manager; it ends the simulator. Started with the campaign's `latency`
    (its text), so that a simulator that refuses it says so before
    anything runs."""

    def __init__(self, path, lockstep, worlds=None, port=None, latency=None):
        self.scratch = None
        self.simulator = None
        self.client = None
        self.worlds_dir = None
        self._worlds = None
        self._offered = {}
        try:
            if port is None:
                self.scratch = scratch_folder(kind="check")
                self.simulator = Simulator(path, lockstep, self.scratch, worlds, latency)
                port, self.worlds_dir = self.simulator.port, self.simulator.worlds_dir
            import veskari
            self.client = veskari.Client("127.0.0.1", port)
        except BaseException:
            self.close()
            raise

    @classmethod
    def attach(cls, port):
        """The catalogue of a simulator that runs already (left running)."""
        return cls(None, None, port=port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.client = None   # released while the simulator still answers
        if self.simulator is not None:
            self.simulator.stop()
            self.simulator = None
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def worlds(self):
        if self._worlds is None:
            self._worlds = list(self.client.get_available_worlds())
        return self._worlds

    def _world(self, name):
        """(missions, procedural locations) of an offered world."""
        if name not in self._offered:
            world = self.client.load_world(name)
            self._offered[name] = (list(world.get_available_missions()),
                                   list(world.get_procedural_locations()))
        return self._offered[name]

    def missions(self, world):
        return self._world(world)[0]

    def locations(self, world):
        return self._world(world)[1]

    def refusal(self, world, location, radius, seed):
        """None when the simulator takes the location with this radius and
        seed, else its own words for why not."""
        try:
            self.client.load_world(world).set_procedural_location(location, radius, seed)
        except (RuntimeError, TypeError, ValueError, OverflowError) as e:
            return simulator_message(e)
        return None


# -- world geometry for maps -------------------------------------------------------


def describe_world_command(simulator, world, procedural, worlds=None):
    """The command line that prints a world's geometry with the given
    procedural content, (location, radius, seed) triples: each radius as the
    32-bit float the module sends, so the map shows what was flown."""
    import numpy
    command = [simulator, DESCRIBE_OPTION, world] + worlds_arguments(worlds)
    for location, radius, seed in procedural:
        command += ["--procedural", "%s:%r:%d" % (location, float(numpy.float32(radius)), seed)]
    return command


def procedural_of(description):
    """(location, radius, seed) triples of a description's fields."""
    return [(p["procedural_location"], p["radius"], p["seed"])
            for p in description["procedural_descriptions"]]


class WorldDescription:
    """`--describe-world` started beside a run at the lowest CPU priority
    (SCHED_IDLE): it runs only where the run leaves a core idle. `finish()`
    gives {"file": path} or {"error": text}."""

    def __init__(self, identity, description, directory, worlds=None):
        self.path = os.path.join(directory, "map.json")
        self.process = None
        self.error = None
        args = describe_world_command(identity.path, description["world_name"],
                                      procedural_of(description), worlds)
        try:
            with open(self.path, "wb") as out, open(self.path + ".err", "wb") as err:
                self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        except OSError as e:
            self.error = str(e)
            return
        try:
            os.sched_setscheduler(self.process.pid, os.SCHED_IDLE, os.sched_param(0))
        except (AttributeError, OSError):
            pass  # it merely competes with the run, or has ended already

    def finish(self):
        if self.error is not None:
            return {"error": self.error}
        try:
            returncode = self.process.wait(timeout=DESCRIBE_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return {"error": "%s %s did not finish in %.0f s" % (PROGRAM, DESCRIBE_OPTION,
                                                                 DESCRIBE_SECONDS)}
        if returncode != 0:
            with open(self.path + ".err", "rb") as f:
                return {"error": f.read().decode("utf-8", "replace").strip()[-500:]}
        return {"file": self.path}


def describe_world(simulator, world, procedural):
    """The geometry as parsed JSON, None when the simulator does not know
    the world or location (that seed's problem, not every map's). Raises
    CampaignError when the simulator cannot be run at all."""
    command = describe_world_command(simulator, world, procedural)
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=DESCRIBE_SECONDS)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise CampaignError("%s %s failed: %s" % (simulator, DESCRIBE_OPTION, e))
    if done.returncode != 0:
        return None
    try:
        value = json.loads(done.stdout.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


@dataclass
class Obstacle:
    shape: str                  # "cylinder" or "box"
    centre: tuple               # x, y
    radius: float = 0.0         # cylinder
    size: tuple = (0.0, 0.0)    # box: x, y extent
    procedural: bool = False


@dataclass
class MissionPlace:
    start: tuple                # x, y
    goal: tuple
    goal_tolerance: float


@dataclass
class WorldMap:
    """What a top-down map draws of a described world."""
    bounds: Optional[tuple] = None          # ((x, y) low, (x, y) high)
    obstacles: List[Obstacle] = field(default_factory=list)
    missions: Dict[str, MissionPlace] = field(default_factory=dict)


def world_map(geometry):
    """A WorldMap of parsed `--describe-world` output, None without any."""
    if not isinstance(geometry, dict) or not geometry:
        return None
    bounds = geometry.get("bounds") or {}
    low, high = bounds.get("min"), bounds.get("max")
    result = WorldMap(bounds=((low[0], low[1]), (high[0], high[1])) if low and high else None)
    for o in geometry.get("obstacles", []):
        try:
            if o.get("type") == "cylinder":
                shape = Obstacle("cylinder", (o["center"][0], o["center"][1]), radius=o["radius"])
            elif o.get("type") == "box":
                shape = Obstacle("box", tuple(o["center"][:2]), size=tuple(o["size"][:2]))
            else:
                continue
        except (KeyError, TypeError, IndexError):
            continue
        shape.procedural = bool(o.get("procedural"))
        result.obstacles.append(shape)
    for m in geometry.get("missions", []):
        result.missions[m.get("name")] = MissionPlace(
            tuple(m["start"][:2]), tuple(m["goal"][:2]), float(m.get("goal_tolerance") or 0))
    return result


# -- metrics -------------------------------------------------------------------------


def outcome_of(status, metrics):
    """How a trial ended, one of outcomes.NAMES: the metrics' `outcome` where
    it is one of ours, else their failure_reason for a failed trial, else
    the module's status."""
    if isinstance(metrics, dict):
        outcome = metrics.get("outcome")
        if outcome in NAMES and outcome != UNKNOWN:
            return outcome
        reason = FAILURE_REASONS.get(metrics.get("failure_reason"))
        if reason and status != COMPLETED_STATUS:
            return reason
    return COMPLETED if status == COMPLETED_STATUS else UNKNOWN


# Flight quality, per trial, from the simulator's own physics; builds
# before them have none of these keys (NaN in the report, never 0).
QUALITY_METRICS = {"spl": "spl", "shortest_path_length": "shortest_path_length",
                   "min_clearance": "min_clearance", "time_near_obstacles": "time_near_obstacles",
                   "near_obstacle_margin": "near_obstacle_margin",
                   "jerk_integral": "jerk_integral", "energy": "energy"}
DIFFICULTY_METRICS = {"difficulty": "score", "obstacle_density": "obstacle_density",
                      "narrowest_gap": "narrowest_gap", "wind_strength": "wind_strength"}
LATENCY_MODES = ("none", "fixed", "measured", "sampled")


def _object(value):
    return value if isinstance(value, dict) else {}


def flight_figures(metrics):
    """The flight's figures the report shows, NaN (None for text) where the
    metrics have none, and its path ([t, x, y, z] points) or None."""
    m = _object(metrics)
    out = {"flight_time": as_number(m.get("flight_time")),
           "path_length": as_number(m.get("path_length")),
           "final_distance": as_number(m.get("final_distance_to_goal")),
           "clearance": as_number(m.get("closest_clearance")),
           "path": m.get("path") if isinstance(m.get("path"), list) else None}
    for column, key in QUALITY_METRICS.items():
        out[column] = as_number(m.get(key))
    exists = m.get("path_exists")
    out["path_exists"] = exists if isinstance(exists, bool) else None
    difficulty = _object(m.get("difficulty"))
    for column, key in DIFFICULTY_METRICS.items():
        out[column] = as_number(difficulty.get(key))
    latency = _object(m.get("latency"))
    mode = latency.get("mode")
    out["latency_mode"] = mode if mode in LATENCY_MODES else None
    setting = latency.get("setting")
    out["latency_setting"] = setting if isinstance(setting, (str, int, float)) and \
        not isinstance(setting, bool) else None
    out["latency_mean"] = as_number(latency.get("mean"))
    out["latency_max"] = as_number(latency.get("max"))
    out["fidelity"] = m.get("fidelity") if isinstance(m.get("fidelity"), dict) else None
    return out


def metric_cells(metrics, prefix="metrics."):
    """{column: value} of a trial's metrics for a table: one column per
    metric, a nested object's members each in their own column
    (metrics.difficulty.score, metrics.fidelity.controller_limits.max_tilt);
    lists (the path) stay one cell. The simulator's own words for how the
    flight ended are left to the caller."""
    cells = {}
    for key, value in metrics.items():
        if isinstance(value, dict) and value:
            cells.update(metric_cells(value, "%s%s." % (prefix, key)))
        else:
            cells[prefix + key] = value
    return cells
