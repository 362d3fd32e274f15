"""A campaign's settings: everything the user gave, checked before anything
starts, in one value."""
import datetime
import hashlib
import os
import shlex
import sys
from dataclasses import dataclass
from typing import List, Optional

from .algorithm import parse_reference
from .descriptions import canonical, load_descriptions, parse_descriptions
from .errors import CampaignError
from .simulator import parse_latency

DEFAULT_LOCKSTEP = 0.02
DEFAULT_RETRIES = 2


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
    scheduler: Optional[str]            # tcp://HOST:PORT of a Dask scheduler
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
              stream=None, command=None, worlds=None, latency=None):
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
        if scheduler is not None and "://" not in scheduler:
            scheduler = "tcp://" + scheduler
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
            out=out, workers=workers, scheduler=scheduler, simulator=simulator, worlds=worlds,
            lockstep=float(lockstep), retries=retries, timeout=timeout, progress=progress,
            stream=stream or sys.stderr,
            command=command or script_command(),
            started_at=started_at, latency=parsed_latency)


def script_command():
    """How this process was started, as a command that works from any
    folder: the interpreter's and the script's absolute paths."""
    argv = list(sys.argv) or [""]
    if argv[0] and argv[0] != "-c" and os.path.exists(argv[0]):
        argv[0] = os.path.abspath(argv[0])
    return " ".join(shlex.quote(a) for a in [sys.executable] + argv)
