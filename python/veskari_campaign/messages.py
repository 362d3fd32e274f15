"""What the driver, the Dask tasks and the runners say to each other, as
types with their JSON form. Both ends of each exchange use the same type:

    driver  -> plugin  PluginConfig          once per worker (pickled by Dask)
    driver  -> task    Task                  one per attempt at a description
    task    -> driver  TaskReply             its result (pickled by Dask)
    plugin  -> runner  RunnerConfig          the runner's command line (JSON)
    runner  -> plugin  Hello                 once, when it is ready or cannot be
    plugin  -> runner  RunRequest            one JSON line per description
    runner  -> plugin  RunReply              one JSON line per description
    driver  -> probe   the algorithm reference on the command line
    probe   -> driver  ProbeReply            one JSON line

A runner's line protocol carries one JSON object per line; `send` and
`receive` frame it.
"""
import json
from dataclasses import dataclass, field
from typing import List, Optional

from .folder import TickStats
from .jsonform import JsonForm

FINISHED, FAILED, REFUSED, STALE = "finished", "failed", "refused", "stale"
READY, ERROR, OK = "ready", "error", "ok"


def encode(message):
    """One line of the runner protocol."""
    return json.dumps(message.to_json(), allow_nan=False) + "\n"


def decode(cls, line):
    if isinstance(line, bytes):
        line = line.decode("utf-8")
    return cls.from_json(json.loads(line))


@dataclass
class Expect(JsonForm):
    """The code a description must run with: the campaign's."""
    module_sha256: str
    algorithm_sha256: Optional[str]
    campaign_sha256: str


@dataclass
class PluginConfig(JsonForm):
    algorithm: dict                     # the parsed reference: file, module, class
    simulator: Optional[str]            # the workers' veskari-sim, None: each finds its own
    lockstep: float
    python_path: List[str] = field(default_factory=list)   # local campaigns: the driver's
    worlds: Optional[str] = None        # the simulators' worlds folder, None: their own
    cwd: Optional[str] = None
    latency: Optional[str] = None       # the simulators' --latency, None: none


@dataclass
class Task(JsonForm):
    index: int
    attempt: int
    description: dict
    expect: Expect
    map: bool = False                   # also describe the world for its map
    timeout: Optional[float] = None     # seconds the run may take; None: the default limit
    key: Optional[str] = None           # Dask's key, to tell which ran when a worker died


@dataclass
class TaskReply(JsonForm):
    index: int
    attempt: int
    status: str                         # finished, failed, refused
    error: Optional[str] = None
    error_type: Optional[str] = None    # the exception's type, when one failed it
    retry: bool = True                  # a failure worth another attempt
    worker: Optional[str] = None
    host: Optional[str] = None
    simulator_port: Optional[int] = None
    runner_pid: Optional[int] = None
    simulator: Optional[dict] = None    # path, sha256, version, port, worlds_dir, world_sha256
    module_sha256: Optional[str] = None
    log: str = ""                       # the attempt's console output
    document: Optional[dict] = None     # finished: the module's results for it
    ticks: List[TickStats] = field(default_factory=list)
    run_seconds: Optional[float] = None
    setup_seconds: Optional[float] = None
    run_window: Optional[List[float]] = None
    map: Optional[str] = None           # the world geometry's text, when asked and given
    map_error: Optional[str] = None
    map_unsupported: bool = False       # asked, but this simulator cannot describe worlds


@dataclass
class RunnerConfig(JsonForm):
    algorithm: dict
    simulator: str
    lockstep: float
    scratch: str
    parent: int                         # the worker's pid: the runner dies with it
    worlds: Optional[str] = None
    latency: Optional[str] = None       # the simulator's --latency


@dataclass
class Hello(JsonForm):
    status: str                         # ready, error
    error: Optional[str] = None
    pid: Optional[int] = None
    module: Optional[dict] = None       # file, sha256, version
    algorithm: Optional[dict] = None    # reference, class, file, sha256
    campaign_sha256: Optional[str] = None
    simulator: Optional[dict] = None    # path, sha256, version, describes_worlds, port, pid,
                                        # worlds_dir, worlds ({name: sha256}),
                                        # time_limits ({world: {mission: seconds}})


@dataclass
class RunRequest(JsonForm):
    description: dict
    expect: Expect
    map: bool = False
    kind: str = "run"


@dataclass
class MapResult(JsonForm):
    file: Optional[str] = None
    error: Optional[str] = None


@dataclass
class RunReply(JsonForm):
    status: str                         # finished, failed, stale
    error: Optional[str] = None
    error_type: Optional[str] = None
    retry: bool = True
    log: Optional[str] = None           # path of the console log
    results: Optional[str] = None       # path of the module's results file
    ticks: List[TickStats] = field(default_factory=list)
    run_seconds: Optional[float] = None
    setup_seconds: Optional[float] = None
    run_window: Optional[List[float]] = None
    map: Optional[MapResult] = None     # when asked: None if the simulator cannot describe


@dataclass
class ProbeReply(JsonForm):
    status: str                         # ok, error
    error: Optional[str] = None
    module: Optional[dict] = None
    campaign_sha256: Optional[str] = None
    algorithm: Optional[dict] = None
    python: Optional[str] = None        # sys.version: the runners must run this interpreter
