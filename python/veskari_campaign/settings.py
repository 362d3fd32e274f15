"""A campaign's settings: everything the user gave, checked before anything
starts, in one value."""
import datetime
import hashlib
import os
import shlex
import ssl
import sys
from dataclasses import dataclass
from typing import List, Optional

from .algorithm import parse_reference
from .descriptions import canonical, load_descriptions, parse_descriptions
from .errors import CampaignError
from .progress import Terminal
from .simulator import parse_latency

DEFAULT_LOCKSTEP = 0.02
DEFAULT_RETRIES = 2

# The default wall-clock limit of one run of a description, without
# --timeout: generous, so that only a run that cannot end is cut short (a
# stalled algorithm or simulator, a mission that never ends):
#   LIMIT_BASE + trials x (LIMIT_PER_TRIAL + time limit / lockstep x LIMIT_PER_STEP)
# In lockstep a trial lasts at most (mission time limit / lockstep step)
# polls; each poll is one `_tick` and two remote calls, allowed 0.1 s of wall
# clock (a `_tick` of up to about 100 ms). The base covers the algorithm's
# constructor and the world's description for the map, the per-trial part
# loading the world and its procedural content.
LIMIT_BASE = 60.0
LIMIT_PER_TRIAL = 10.0
LIMIT_PER_STEP = 0.1


def wall_clock_limit(description, time_limits, lockstep):
    """(seconds, how they were reckoned) of the default limit of one run of
    `description`; `time_limits` is {world: {mission: seconds}} of the
    simulator that flies it (simulator.mission_time_limits), where a mission
    it does not list counts as simulator.MISSION_TIME_LIMIT x 10."""
    from .simulator import MISSION_TIME_LIMIT
    known = (time_limits or {}).get(description["world_name"], {})
    mission = known.get(description["mission_name"])
    assumed = mission is None
    if assumed:
        mission = MISSION_TIME_LIMIT * 10
    trials = max(0, description["trials"])
    seconds = LIMIT_BASE + trials * (LIMIT_PER_TRIAL + mission / lockstep * LIMIT_PER_STEP)
    words = "%g s + %d trial%s x (%g s + %g s %s / %g s lockstep step x %g s)" % (
        LIMIT_BASE, trials, "" if trials == 1 else "s", LIMIT_PER_TRIAL, mission,
        "mission time limit, assumed" if assumed else "mission time limit", lockstep,
        LIMIT_PER_STEP)
    return seconds, words


def now():
    """Local time, ISO 8601, to the second: the folder's time stamps."""
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def _whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


@dataclass
class Settings:
    reference: dict                     # the algorithm: file, module, class
    descriptions: List[dict]            # checked and expanded
    places: List[str]                   # where each is in the input, for messages
    descriptions_path: Optional[str]    # the file they came from, if any
    file_sha256: Optional[str]          # of that file's bytes
    descriptions_sha256: str            # of the expanded list: what the campaign runs
    out: str
    workers: Optional[int]              # local workers; None: one per core
    scheduler: Optional[str]            # tls://HOST:PORT (or tcp://) of a Dask scheduler
    tls: Optional[dict]                 # the cluster's certificates: ca, cert, key paths
    simulator: Optional[str]            # the veskari-sim given, if any
    worlds: Optional[str]               # the simulators' worlds folder, if given
    lockstep: float
    retries: int
    timeout: Optional[float]
    progress: bool
    stream: object
    command: str
    started_at: str
    latency: object = None              # simulator.Latency, None: the simulator's default (none)

    @classmethod
    def check(cls, algorithm, descriptions, out, workers=None, scheduler=None, simulator=None,
              lockstep=DEFAULT_LOCKSTEP, retries=DEFAULT_RETRIES, timeout=None, progress=True,
              stream=None, command=None, worlds=None, tls_ca=None, tls_cert=None, tls_key=None,
              latency=None):
        """run_campaign's arguments, checked; CampaignError names the first
        wrong one."""
        started_at = now()
        places = []
        if isinstance(descriptions, (str, bytes, os.PathLike)):
            descriptions_path = os.path.abspath(os.fsdecode(descriptions))
            checked, file_sha = load_descriptions(descriptions_path, places)
        else:
            descriptions_path = file_sha = None
            checked = parse_descriptions(list(descriptions), places=places)
        if scheduler is not None and workers is not None:
            raise CampaignError("--workers and --scheduler exclude each other: the scheduler's "
                                "workers are the workers")
        if workers is not None and (not _whole(workers) or workers < 1):
            raise CampaignError("--workers must be a whole number, 1 or more (got %r)" % (workers,))
        if not _number(lockstep) or not 0.001 <= lockstep <= 10 or \
                abs(round(lockstep * 1000) - lockstep * 1000) > 1e-6:
            # What veskari-sim takes: whole 1 ms physics steps.
            raise CampaignError("--lockstep must be a whole number of milliseconds from 0.001 to 10 "
                                "seconds (got %r)" % (lockstep,))
        if not _whole(retries) or retries < 0:
            raise CampaignError("--retries must be 0 or more (got %r)" % (retries,))
        if timeout is not None and (not _number(timeout) or not timeout > 0):
            raise CampaignError("--timeout must be more than 0 seconds (got %r)" % (timeout,))
        tls = check_tls(scheduler, tls_ca, tls_cert, tls_key)
        if scheduler is not None and "://" not in scheduler:
            scheduler = ("tls://" if tls else "tcp://") + scheduler
        if tls is not None and not scheduler.lower().startswith(("tls://", "wss://")):
            raise CampaignError("--scheduler %s is plain TCP: the cluster's certificates "
                                "(--tls-*) need a tls://HOST:PORT scheduler" % scheduler)
        if scheduler is not None and simulator:
            simulator = os.path.abspath(simulator)   # the workers' path, given by the user
        if worlds is not None:
            # On a cluster, the workers' path: it need not exist here.
            worlds = os.path.abspath(os.fsdecode(worlds))
            if scheduler is None and not os.path.isdir(worlds):
                raise CampaignError("--worlds %s: not a directory" % worlds)
        parsed_latency = parse_latency(latency)
        return cls(
            reference=parse_reference(algorithm), descriptions=checked, places=places,
            descriptions_path=descriptions_path, file_sha256=file_sha,
            # What the campaign is: the expanded descriptions, however the
            # file spells them (a reformatted file is the same campaign).
            descriptions_sha256=hashlib.sha256(canonical(checked)).hexdigest(),
            out=out, workers=workers, scheduler=scheduler, tls=tls, simulator=simulator,
            worlds=worlds,
            lockstep=float(lockstep), retries=retries, timeout=timeout, progress=progress,
            stream=Terminal(stream or sys.stderr),
            command=command or script_command(),
            started_at=started_at, latency=parsed_latency)


TLS_OPTIONS = (("ca", "--tls-ca"), ("cert", "--tls-cert"), ("key", "--tls-key"))


def check_tls(scheduler, ca, cert, key):
    """{"ca", "cert", "key"}: absolute paths of PEM files that load, or None
    when none is given."""
    given = {"ca": ca, "cert": cert, "key": key}
    if all(v is None for v in given.values()):
        return None
    if scheduler is None:
        raise CampaignError("--tls-ca, --tls-cert and --tls-key are for a cluster's --scheduler: "
                            "the local cluster talks in memory")
    missing = [option for name, option in TLS_OPTIONS if given[name] is None]
    if missing:
        raise CampaignError("--tls-ca, --tls-cert and --tls-key go together (missing: %s)"
                            % ", ".join(missing))
    paths = {name: os.path.abspath(os.fsdecode(value)) for name, value in given.items()}
    for name, option in TLS_OPTIONS:
        try:
            with open(paths[name], "rb"):
                pass
        except OSError as e:
            raise CampaignError("%s %s: %s" % (option, paths[name], e.strerror or e))
    try:
        context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=paths["ca"])
    except (ssl.SSLError, ValueError) as e:
        raise CampaignError("--tls-ca %s: not a PEM certificate (%s)" % (paths["ca"], e))

    def no_password():
        # An encrypted key would make Dask ask on the terminal, on every
        # connection.
        raise CampaignError("--tls-key %s is encrypted: the cluster needs a key without a "
                            "passphrase" % paths["key"])
    try:
        context.load_cert_chain(paths["cert"], paths["key"], password=no_password)
    except ssl.SSLError as e:
        raise CampaignError("--tls-cert %s and --tls-key %s: not a PEM certificate and its key "
                            "(%s)" % (paths["cert"], paths["key"], getattr(e, "reason", None) or e))
    return paths


def script_command():
    """How this process was started, as a command that works from any
    folder: the interpreter's and the script's absolute paths."""
    argv = list(sys.argv) or [""]
    if argv[0] and argv[0] != "-c" and os.path.exists(argv[0]):
        argv[0] = os.path.abspath(argv[0])
    return " ".join(shlex.quote(a) for a in [sys.executable] + argv)
