"""The campaign driver: checks everything, then hands descriptions to Dask
workers and writes each finished one to --out the moment it arrives.

Local campaigns run on a Dask cluster inside the driver's process: its
workers are threads that only wait on their runner processes (where the
algorithm and the module actually run, see runner.py), its scheduler and
workers talk in memory, and their HTTP endpoints listen on 127.0.0.1. So
nothing the campaign starts listens beyond loopback, no worker process is
spawned from the user's __main__, and Dask's nanny environment never reaches
the process that is timed. With --scheduler the same tasks go to workers
started by hand with dask-worker; each gets the same plugin and starts its
own runner and simulator.
"""
import collections
import datetime
import hashlib
import itertools
import json
import logging
import os
import queue
import shlex
import subprocess
import sys
import threading
import time

from . import __version__
from ._util import CHILD_ENV, package_sha256
from .algorithm import describe as describe_reference
from .algorithm import parse_reference
from .descriptions import canonical, label, load_descriptions, map_name, parse_descriptions
from .errors import CampaignError
from .locate import find_simulator, import_veskari
from .progress import Progress
from .store import FORMAT, Store, map_file

DEFAULT_LOCKSTEP = 0.02
DEFAULT_RETRIES = 2
CONNECT_SECONDS = 10.0
WORKERS_SECONDS = 60.0
PROBE_SECONDS = 120.0

GUARD_MESSAGE = ("a campaign was started while its algorithm file was being imported: the "
                 "workers import that file to find the class, so the code that starts the "
                 "campaign must sit under `if __name__ == \"__main__\":`")


class CampaignResult:
    """What a campaign left: exit_status 0 only when every description
    finished."""

    def __init__(self, out, total):
        self.out = out
        self.total = total
        self.finished = []        # indexes
        self.failed = {}          # index -> error text
        self.pending = []         # indexes never finished nor failed (interrupted, refused)
        self.refused = None       # the reason the campaign was stopped, if it was
        self.interrupted = False
        self.results = os.path.join(out, "results.json")

    @property
    def exit_status(self):
        if self.interrupted:
            return 130
        return 0 if len(self.finished) == self.total else 1

    @property
    def ok(self):
        return self.exit_status == 0


def _now():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _own_paths():
    """The driver's sys.path entries beyond the interpreter's own (the
    script's directory, what the script added): the runners of a local
    campaign import the algorithm as this process would."""
    import site
    system = {os.path.realpath(p) for p in [sys.prefix, sys.base_prefix, sys.exec_prefix]}
    system_dirs = set(site.getsitepackages() + [site.getusersitepackages()])
    own = []
    for entry in sys.path:
        path = os.path.realpath(entry or os.getcwd())
        if not os.path.isdir(path) or path in own or entry in system_dirs:
            continue
        if any(path == s or path.startswith(s + os.sep) for s in system):
            continue
        own.append(path)
    return own


def _probe(reference, python_path):
    """Imports the module and the algorithm in a fresh interpreter, as the
    runners will: a file that fails to import, or that starts a campaign
    when imported, is reported here, before anything starts."""
    env = dict(os.environ)
    env[CHILD_ENV] = "1"
    env["PYTHONPATH"] = os.pathsep.join(python_path + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    try:
        done = subprocess.run([sys.executable, "-m", "veskari_campaign.runner", "probe",
                               json.dumps(reference)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=PROBE_SECONDS)
    except subprocess.TimeoutExpired:
        raise CampaignError("algorithm %s: importing it took more than %.0f s"
                            % (describe_reference(reference), PROBE_SECONDS))
    lines = done.stdout.decode("utf-8", "replace").strip().splitlines()
    try:
        reply = json.loads(lines[-1])
    except (IndexError, ValueError):
        tail = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise CampaignError("algorithm %s: importing it ended the interpreter (status %s)%s"
                            % (describe_reference(reference), done.returncode,
                               ": " + tail[-1] if tail else ""))
    if reply.get("status") != "ok":
        message = reply.get("error", "cannot be imported")
        if CHILD_ENV in message or GUARD_MESSAGE in message:
            message = "algorithm %s: %s" % (describe_reference(reference), GUARD_MESSAGE)
        raise CampaignError(message)
    if reply.get("python") != sys.version:
        # Runners start sys.executable; it must be this very interpreter.
        raise CampaignError("sys.executable (%s) is another Python than the one running the "
                            "campaign (%s): start it with the interpreter's full path"
                            % (sys.executable, sys.version.split()[0]))
    return reply


def _identity(probe, descriptions_sha, lockstep):
    return {"algorithm_class": probe["algorithm"]["class"],
            "algorithm_sha256": probe["algorithm"]["sha256"],
            "descriptions_sha256": descriptions_sha,
            "module_sha256": probe["module"]["sha256"],
            "lockstep": lockstep}


def _what_changed(old, new, old_descriptions, descriptions):
    """One line saying what differs from the campaign in --out, or None."""
    o, n = old.get("identity", {}), new
    if o.get("algorithm_class") != n["algorithm_class"]:
        return "the algorithm class changed (%s -> %s)" % (o.get("algorithm_class"), n["algorithm_class"])
    if o.get("algorithm_sha256") != n["algorithm_sha256"]:
        return "the algorithm file changed (sha256 %s -> %s)" % (
            str(o.get("algorithm_sha256"))[:12], str(n["algorithm_sha256"])[:12])
    if o.get("descriptions_sha256") != n["descriptions_sha256"]:
        if len(old_descriptions) != len(descriptions):
            detail = "%d -> %d descriptions" % (len(old_descriptions), len(descriptions))
        else:
            detail = "the order of the descriptions"
            for i, (a, b) in enumerate(zip(old_descriptions, descriptions)):
                fields = [k for k in b if a.get(k) != b[k]]
                if fields:
                    detail = "description %d, %s: %s -> %s" % (
                        i, fields[0], json.dumps(a.get(fields[0])), json.dumps(b[fields[0]]))
                    break
        return "the descriptions changed (%s)" % detail
    if o.get("module_sha256") != n["module_sha256"]:
        return "the veskari module build changed (sha256 %s -> %s)" % (
            str(o.get("module_sha256"))[:12], str(n["module_sha256"])[:12])
    if o.get("lockstep") != n["lockstep"]:
        return "the lockstep step changed (%s -> %s)" % (o.get("lockstep"), n["lockstep"])
    return None


def _description_fields(d):
    return {k: d[k] for k in ("world_name", "mission_name", "trials", "procedural_descriptions")}


class _DaskLogs:
    """Dask's own log lines go to logs/campaign.log, not over the progress
    line."""

    def __init__(self, path):
        self.logger = logging.getLogger("distributed")
        self.handler = logging.FileHandler(path)
        self.handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))

    def __enter__(self):
        self.saved = (self.logger.handlers[:], self.logger.propagate, self.logger.level)
        self.logger.handlers[:] = [self.handler]
        self.logger.propagate = False
        self.logger.setLevel(logging.WARNING)
        return self

    def __exit__(self, *exc):
        self.logger.handlers[:], self.logger.propagate, level = self.saved
        # The cluster's last messages about its closed connections arrive
        # after close() returns; they are not news.
        self.logger.setLevel(max(level, logging.WARNING))
        self.handler.close()


def run_campaign(algorithm, descriptions, out, workers=None, scheduler=None, simulator=None,
                 lockstep=DEFAULT_LOCKSTEP, retries=DEFAULT_RETRIES, timeout=None,
                 progress=True, stream=None, command=None):
    """Runs every description on Dask workers and leaves the campaign folder
    in `out` (README "Campaigns").

    algorithm    "FILE.py:CLASS", "MODULE:CLASS", or the class itself when it
                 is defined at the top level of a file or module
    descriptions a descriptions file (list or grid form), or the list itself
    workers      local workers, default one per core; excludes `scheduler`
    scheduler    "tcp://HOST:PORT" of a Dask scheduler whose workers run it
    simulator    the veskari-sim to start (default: found, see locate.py)
    lockstep     the simulator's lockstep step, seconds
    retries      runs of a failed description beyond its first
    timeout      seconds one run of a description may take (default none)
    progress     show the progress line on `stream` (default sys.stderr)

    Returns a CampaignResult (exit_status 0 only when every description
    finished). Raises CampaignError for bad input before anything has
    started or been written."""
    if os.environ.get(CHILD_ENV):
        raise CampaignError(GUARD_MESSAGE)
    started_at = _now()

    # Everything the user gave is checked before anything starts.
    if isinstance(descriptions, (str, bytes, os.PathLike)):
        descriptions_path = os.path.abspath(os.fsdecode(descriptions))
        checked, file_sha = load_descriptions(descriptions_path)
    else:
        descriptions_path = file_sha = None
        checked = parse_descriptions(list(descriptions))
    # What the campaign is: the expanded descriptions, however the file
    # spells them (a reformatted file is the same campaign).
    descriptions_sha = hashlib.sha256(canonical(checked)).hexdigest()
    if scheduler is not None and workers is not None:
        raise CampaignError("--workers and --scheduler exclude each other: the scheduler's "
                            "workers are the workers")
    if workers is not None and (not isinstance(workers, int) or isinstance(workers, bool)
                                or workers < 1):
        raise CampaignError("--workers must be a whole number, 1 or more (got %r)" % (workers,))
    if isinstance(lockstep, bool) or not isinstance(lockstep, (int, float)) or \
            not 0.001 <= lockstep <= 10 or abs(round(lockstep * 1000) - lockstep * 1000) > 1e-6:
        # What veskari-sim takes: whole 1 ms physics steps.
        raise CampaignError("--lockstep must be a whole number of milliseconds from 0.001 to 10 "
                            "seconds (got %r)" % (lockstep,))
    if not isinstance(retries, int) or isinstance(retries, bool) or retries < 0:
        raise CampaignError("--retries must be 0 or more (got %r)" % (retries,))
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                or not timeout > 0):
        raise CampaignError("--timeout must be more than 0 seconds (got %r)" % (timeout,))
    if scheduler is not None and "://" not in scheduler:
        scheduler = "tcp://" + scheduler

    veskari = import_veskari()
    module_dir = os.path.dirname(os.path.abspath(veskari.__file__))
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    python_path = [module_dir, package_parent] + _own_paths() + [os.getcwd()]
    reference = parse_reference(algorithm)
    probe = _probe(reference, python_path)
    campaign_sha = package_sha256()
    if probe["campaign_sha256"] != campaign_sha:
        raise CampaignError("the veskari_campaign package changed on disk while the campaign started")
    simulator_info = None
    if scheduler is None:
        from .runner import simulator_identity
        simulator = find_simulator(simulator)
        simulator_info = simulator_identity(simulator)
    elif simulator:
        simulator = os.path.abspath(simulator)   # the workers' path, given by the user

    identity = _identity(probe, descriptions_sha, float(lockstep))
    store = Store(out)
    old_manifest = store.inspect()
    if old_manifest is not None:
        old_descriptions = [e.get("description", {}) for e in old_manifest.get("descriptions", [])]
        changed = _what_changed(old_manifest, identity, old_descriptions,
                                [_description_fields(d) for d in checked])
        old_sim = (old_manifest.get("simulator") or {}).get("sha256")
        if changed is None and simulator_info is not None and old_sim not in (None, simulator_info["sha256"]):
            changed = "the simulator build changed (sha256 %s -> %s)" % (
                old_sim[:12], simulator_info["sha256"][:12])
        if changed:
            raise CampaignError("cannot resume the campaign in %s: %s; rerun with what it was "
                                "started with, or choose another --out" % (store.out, changed))

    campaign = _Campaign(
        store=store, descriptions=checked, old_manifest=old_manifest or {}, reference=reference,
        probe=probe, identity=identity, campaign_sha=campaign_sha,
        descriptions_path=descriptions_path, descriptions_sha=descriptions_sha, file_sha=file_sha,
        workers=workers, scheduler=scheduler, simulator=simulator, simulator_info=simulator_info,
        lockstep=float(lockstep), retries=retries, timeout=timeout, python_path=python_path,
        progress=progress, stream=stream or sys.stderr, started_at=started_at,
        command=command or " ".join(shlex.quote(a) for a in [sys.executable] + sys.argv))
    return campaign.run()


class _Campaign:
    """One run of a campaign, once every check has passed."""

    def __init__(self, **settings):
        self.__dict__.update(settings)
        self.total = len(self.descriptions)
        self.result = CampaignResult(self.store.out, self.total)
        self.client = None
        self.cluster = None
        self.bar = None

    # -- the whole run -------------------------------------------------------

    def run(self):
        import importlib
        import dask
        # Dask's distributed defaults must be in dask.config before the set
        # below: leaving it would otherwise remove them from the process.
        importlib.import_module("distributed")
        # Profiling samples every thread of the driver's process ten times a
        # second; nothing here needs it.
        with dask.config.set({"distributed.worker.profile.enabled": False,
                              "distributed.admin.tick.limit": "1h"}):
            if self.scheduler is not None:
                self._connect()     # unreachable: refused before --out is touched
            try:
                self.store.open()
            except BaseException:
                self._close_client()
                raise
            try:
                return self._run()
            finally:
                self.store.close()

    def _connect(self):
        from distributed import Client
        try:
            self.client = Client(self.scheduler, timeout=CONNECT_SECONDS, set_as_default=False)
        except (OSError, TimeoutError, ValueError) as e:
            text = str(e).strip().splitlines()
            raise CampaignError("cannot reach the scheduler %s: %s"
                                % (self.scheduler, text[0] if text else type(e).__name__))

    def _close_client(self):
        if self.client is not None:
            try:
                self.client.close(timeout=10)
            except Exception:
                pass
            self.client = None

    def _run(self):
        self.records = self.store.load_records(self.total)
        self.pending = [i for i in range(self.total) if i not in self.records]
        self._start_manifest()
        if not self.pending:
            self.manifest["workers"] = self.old_manifest.get("workers", {})
            self.manifest["scheduler"] = self.old_manifest.get("scheduler")
            self._finish()
            self.stream.write("all %d descriptions had finished before; outputs rebuilt in %s\n"
                              % (self.total, self.store.out))
            return self.result
        unexpected = None
        with _DaskLogs(self.store.path("logs", "campaign.log")):
            try:
                self._start_workers()
                self._start_progress()
                self._work()
            except KeyboardInterrupt:
                self.result.interrupted = True
                self._say("interrupted: stopping the workers; finished descriptions are kept")
            except CampaignError as e:
                self.result.refused = str(e)
            except BaseException as e:   # still write what finished, then let it go on
                unexpected = e
                self.result.refused = "%s: %s" % (type(e).__name__, e)
            finally:
                try:
                    if self.bar is not None:
                        self.bar.finish()
                    self._shutdown()
                except KeyboardInterrupt:
                    # Ctrl-C again while stopping: the runners and simulators
                    # end with this process anyway; the outputs still get
                    # written.
                    self.result.interrupted = True
        self._finish()
        _summary(self.stream, self.result, self.descriptions)
        if unexpected is not None:
            raise unexpected
        return self.result

    def _say(self, text):
        if self.bar is not None:
            self.bar.message(text)
        else:
            self.stream.write(text + "\n")
            self.stream.flush()

    # -- manifest --------------------------------------------------------------

    def _start_manifest(self):
        old = self.old_manifest
        simulator = dict(old.get("simulator") or {})
        if self.simulator_info is not None:
            info = self.simulator_info
            simulator = {"path": info["path"], "version": info["version"], "sha256": info["sha256"]}
        simulator["lockstep"] = self.lockstep
        self.entries = []
        for i, d in enumerate(self.descriptions):
            entry = {"index": i, "description": _description_fields(d), "status": "pending",
                     "worker": None, "host": None, "simulator_port": None, "attempts": 0,
                     "error": None, "errors": [], "log": None, "map": None, "run_seconds": None}
            if i in self.records:
                self._entry_finished(entry, self.records[i])
            self.entries.append(entry)
        self.run_entry = {"command": self.command, "started": self.started_at, "ended": None,
                          "workers": None, "resumed": len(self.records), "finished": 0,
                          "failed": 0, "exit_status": None}
        self.manifest = {
            "format": FORMAT,
            "algorithm": dict(self.probe["algorithm"], reference=describe_reference(self.reference)),
            "descriptions_file": {"path": self.descriptions_path, "sha256": self.file_sha,
                                  "count": self.total},
            "module": self.probe["module"],
            "campaign": {"version": __version__, "sha256": self.campaign_sha},
            "simulator": simulator,
            "workers": {},
            "scheduler": None,
            "started": old.get("started", self.started_at),
            "updated": self.started_at,
            "finished": old.get("finished"),
            "command": self.command,
            "identity": self.identity,
            "runs": list(old.get("runs", [])) + [self.run_entry],
            "summary": {},
            "descriptions": self.entries,
        }

    def _entry_finished(self, entry, record):
        entry.update(status="finished", worker=record.get("worker"), host=record.get("host"),
                     simulator_port=record.get("simulator_port"), attempts=record.get("attempts"),
                     error=None, errors=record.get("errors", []),
                     log="logs/" + self.store.log_name(record["index"]), map=record.get("map"),
                     run_seconds=record.get("run_seconds"))

    def _finish(self):
        """results.json, trials.csv and manifest.json from the records."""
        result = self.result
        # A Ctrl-C can land between a record's save and its bookkeeping here:
        # what is on disk is what finished.
        for i, record in self.store.load_records(self.total).items():
            if i not in self.records:
                self.records[i] = record
                self.run_entry["finished"] += 1
            result.failed.pop(i, None)
            if self.entries[i]["status"] != "finished":
                self._entry_finished(self.entries[i], self.records[i])
        result.finished = sorted(self.records)
        result.pending = [i for i in range(self.total)
                          if i not in self.records and i not in result.failed]
        now = _now()
        self.manifest["updated"] = now
        self.manifest["summary"] = {"total": self.total, "finished": len(result.finished),
                                    "failed": len(result.failed), "not_run": len(result.pending)}
        if len(result.finished) == self.total and not self.manifest["finished"]:
            self.manifest["finished"] = now
        self.run_entry.update(ended=now, exit_status=result.exit_status,
                              stopped=result.refused, interrupted=result.interrupted)
        self.store.write_results(self.descriptions, self.records)
        self.store.write_trials(self.descriptions, self.records)
        self.store.write_manifest(self.manifest)

    # -- workers ---------------------------------------------------------------

    def _start_workers(self):
        from distributed import Client, LocalCluster
        from .worker import PLUGIN_NAME, RESOURCE, CampaignPlugin
        cores = _cores()
        config = {"algorithm": self.reference, "simulator": self.simulator,
                  "lockstep": self.lockstep}
        if self.scheduler is None:
            count = self.workers or cores
            # The driver's module, package and working directory for the
            # runners, as a sequential run from here would have them.
            config.update(python_path=self.python_path, cwd=os.getcwd())
            self.cluster = LocalCluster(
                n_workers=count, threads_per_worker=1, processes=False,
                dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                resources={RESOURCE: 1}, memory_limit=0)
            self.client = Client(self.cluster, set_as_default=False)
            self.workers_text = "%d workers (%s, %d cores)" % (
                count, "one per core" if self.workers is None else "--workers", cores)
            self.manifest["scheduler"] = "local"
            self.manifest["workers"] = {
                "count": count, "cores": cores, "default": self.workers is None,
                "kind": "in-process Dask workers, each owning one runner process and one simulator"}
            if count > cores:
                self._say("note: %d workers on %d cores: every `_tick` figure will be inflated"
                          % (count, cores))
        else:
            try:
                self.client.wait_for_workers(1, timeout=WORKERS_SECONDS)
            except Exception:
                raise CampaignError("no worker joined the scheduler %s within %.0f s: start "
                                    "workers with dask-worker (README \"Campaigns\")"
                                    % (self.scheduler, WORKERS_SECONDS))
        responses = self.client.register_worker_plugin(CampaignPlugin(config), name=PLUGIN_NAME)
        for address, response in sorted((responses or {}).items()):
            if isinstance(response, dict) and response.get("status") == "error":
                raise CampaignError("worker %s cannot take part: %s" % (
                    address, response.get("exception_text") or response.get("exception")))
        if self.scheduler is not None:
            addresses = sorted(self.client.scheduler_info()["workers"])
            self.workers_text = "%d workers at %s" % (len(addresses), self.scheduler)
            self.manifest["scheduler"] = self.scheduler
            self.manifest["workers"] = {"count": len(addresses), "cores": cores, "default": False,
                                        "kind": "dask-worker processes", "addresses": addresses}
        self.run_entry["workers"] = self.manifest["workers"]["count"]

    def _shutdown(self):
        from .worker import PLUGIN_NAME
        if self.client is not None and self.scheduler is not None:
            try:
                # The workers stay; their runners and simulators go.
                self.client.unregister_worker_plugin(PLUGIN_NAME)
            except Exception:
                pass
        self._close_client()
        if self.cluster is not None:
            # Closing the workers tears their plugins down: runners and
            # simulators end with them.
            try:
                self.cluster.close(timeout=30)
            except Exception:
                pass
            self.cluster = None

    def _start_progress(self):
        self.bar = Progress(self.stream, self.total, len(self.records), 0, self.workers_text,
                            enabled=self.progress)
        self.bar.trials_left = sum(max(0, self.descriptions[i]["trials"]) for i in self.pending)
        if self.records:
            self._say("resuming: %d of %d descriptions had finished" % (len(self.records), self.total))
        self.store.write_manifest(self.manifest)

    # -- the loop ----------------------------------------------------------------

    def _work(self):
        from .worker import RESOURCE, run_description
        try:
            from distributed.scheduler import KilledWorker
        except ImportError:
            from distributed import KilledWorker
        self.expect = {"module_sha256": self.identity["module_sha256"],
                       "algorithm_sha256": self.identity["algorithm_sha256"],
                       "campaign_sha256": self.campaign_sha}
        self.token = hashlib.sha256(("%s %s %s" % (self.store.out, time.time(), os.getpid()))
                                    .encode()).hexdigest()[:12]
        self.maps_known = self.store.known_maps()
        self.maps_asked = set()
        self.maps_supported = True
        self.attempts = {}
        self.errors = {i: [] for i in self.pending}
        self.logs = {i: [] for i in self.pending}
        self.sim_pin = self.manifest["simulator"] if self.manifest["simulator"].get("sha256") else None
        self.blamed = {}
        self.keys = itertools.count()
        waiting = collections.deque(self.pending)   # input order
        running = {}                                 # key -> (index, asked for its map)
        done = queue.Queue()                         # (future, index, asked for its map)
        lock = threading.Lock()
        slots = [self._slots()]

        def submit(i):
            self.attempts[i] = self.attempts.get(i, 0) + 1
            name = map_name(self.descriptions[i])
            want_map = self.maps_supported and name not in self.maps_known and \
                name not in self.maps_asked
            if want_map:
                self.maps_asked.add(name)
            key = "veskari-campaign-%s-%05d-%d" % (self.token, i, next(self.keys))
            task = {"index": i, "attempt": self.attempts[i], "description": self.descriptions[i],
                    "expect": self.expect, "map": want_map, "timeout": self.timeout, "key": key}
            running[key] = (i, want_map)
            future = self.client.submit(run_description, task, key=key, pure=False,
                                        resources={RESOURCE: 1}, retries=0,
                                        priority=self.total - i)
            future.add_done_callback(completed)

        def fill():
            # No more descriptions with Dask than there are workers: a
            # description queued on a worker counts as running there, and
            # Dask blames every description on a worker that dies (four
            # deaths and it gives up on it), so queued bystanders of a
            # description that kills its workers would be given up too.
            while waiting and len(running) < slots[0]:
                submit(waiting.popleft())

        def completed(future):
            # On Dask's callback thread: the next description goes out
            # before the driver looks at this one's result.
            with lock:
                i, wanted_map = running.pop(future.key)
                if wanted_map:
                    self.maps_asked.discard(map_name(self.descriptions[i]))
                done.put((future, i))
                if not self.stopping:
                    fill()

        self.stopping = False
        try:
            with lock:
                fill()
            checked = time.monotonic()
            while True:
                with lock:
                    if not waiting and not running and done.empty():
                        break
                try:
                    future, i = done.get(timeout=0.5)
                except queue.Empty:
                    if time.monotonic() - checked > 1.0:
                        checked = time.monotonic()
                        with lock:
                            slots[0] = self._slots()
                            fill()
                    self.bar.tick()
                    continue
                try:
                    reply = future.result()
                except KilledWorker as e:
                    reply = self._killed(i, future.key, e)
                except Exception as e:
                    reply = {"status": "failed", "retry": True,
                             "error": "%s: %s" % (type(e).__name__, e)}
                future.release()
                # Outside the lock: the records' fsyncs must not hold up the
                # next description's dispatch.
                if self._take(i, reply):
                    with lock:
                        waiting.appendleft(i)
                        fill()
                self.bar.tick()
        finally:
            with lock:
                self.stopping = True

    def _killed(self, i, key, error):
        """Dask gave up on a description because the workers it was on
        died. It blames every description a dying worker had, also one
        merely waiting there: only one that was running each time is the
        cause. The others go again, a bounded number of times."""
        from .worker import STARTED_TOPIC
        allowed = getattr(error, "allowed_failures", 3)
        try:
            started = sum(1 for _, msg in self.client.get_events(STARTED_TOPIC)
                          if isinstance(msg, dict) and msg.get("key") == key)
        except Exception:
            started = allowed + 1
        if started > allowed:
            return {"status": "failed", "retry": False,
                    "error": "the worker running it died each of the %d times it ran (Dask gave up)"
                             % started}
        self.blamed[i] = self.blamed.get(i, 0) + 1
        if self.blamed[i] > 3:
            return {"status": "failed", "retry": False,
                    "error": "Dask gave up on it %d times as its workers died" % self.blamed[i]}
        self.attempts[i] -= 1   # not its fault: does not count as an attempt
        return {"status": "failed", "retry": True,
                "error": "requeued: Dask gave up on it while it waited on dying workers"}

    def _slots(self):
        """Workers that can take a description now."""
        if self.cluster is not None:
            return max(1, len(self.cluster.workers))
        try:
            return max(1, len(self.client.scheduler_info()["workers"]))
        except Exception:
            return 1

    def _take(self, i, reply):
        """Handles one reply; True when the description should run again."""
        where = "worker %s" % reply["worker"] if reply.get("worker") else "Dask"
        d = self.descriptions[i]
        if reply.get("log"):
            self.logs[i].append("== attempt %d on %s (simulator port %s)\n%s%s" % (
                self.attempts[i], where, reply.get("simulator_port"), reply["log"],
                "" if reply["log"].endswith("\n") else "\n"))
        status = reply["status"]
        if status == "refused":
            raise CampaignError(reply["error"])
        if status == "finished":
            self._check_simulator(reply, where)
            self._finished(i, reply, where)
            return False
        error = "%s: %s" % (where, reply.get("error"))
        self.errors[i].append(error)
        if reply.get("retry", True) and self.attempts[i] <= self.retries:
            self._say("retrying #%d %s: %s" % (i, label(d), error))
            return True
        self.entries[i].update(status="failed", error=error, errors=self.errors[i],
                               attempts=self.attempts[i], log="logs/" + self.store.log_name(i))
        self.store.save_log(i, "".join(self.logs[i]))
        self.result.failed[i] = error
        self.run_entry["failed"] += 1
        self.bar.failed += 1
        self.bar.trials_left -= max(0, d["trials"])
        self.bar.event("FAILED #%d %s after %d attempt(s): %s" % (i, label(d), self.attempts[i], error))
        return False

    def _check_simulator(self, reply, where):
        """Every description of a campaign runs on the same simulator build."""
        sim = reply.get("simulator") or {}
        if self.sim_pin is None:
            self.sim_pin = self.manifest["simulator"]
            self.sim_pin.update(path=sim.get("path"), version=sim.get("version"),
                                sha256=sim.get("sha256"))
        elif sim.get("sha256") != self.sim_pin.get("sha256"):
            raise CampaignError("%s runs another simulator build (%s, sha256 %s; campaign %s): "
                                "every worker must run the same veskari-sim"
                                % (where, sim.get("path"), str(sim.get("sha256"))[:12],
                                   str(self.sim_pin.get("sha256"))[:12]))

    def _finished(self, i, reply, where):
        d = self.descriptions[i]
        name = map_name(d)
        if reply.get("map") is not None:
            self.store.save_map(name, reply["map"])
            self.maps_known.add(name)
        if reply.get("map_unsupported"):
            self.maps_supported = False
        self.store.save_log(i, "".join(self.logs[i]))
        record = {"index": i, "description": _description_fields(d),
                  "document": reply["document"], "ticks": reply["ticks"],
                  "worker": reply.get("worker"), "host": reply.get("host"),
                  "simulator_port": reply.get("simulator_port"),
                  "simulator": reply.get("simulator"), "attempts": self.attempts[i],
                  "errors": self.errors[i], "run_seconds": reply["run_seconds"],
                  "setup_seconds": reply.get("setup_seconds"),
                  "run_window": reply.get("run_window"),
                  "map": map_file(d) if name in self.maps_known else None,
                  "finished": _now()}
        self.store.save_record(record)   # from here on it is finished for good
        self.records[i] = record
        self._entry_finished(self.entries[i], record)
        self.run_entry["finished"] += 1
        trials = max(0, d["trials"])
        self.bar.done += 1
        self.bar.trials += trials
        self.bar.trials_left -= trials
        self.bar.event("done #%d %s (%d trials, %.1f s, %s)"
                       % (i, label(d), trials, reply["run_seconds"], where))


def _summary(stream, result, descriptions):
    lines = []
    if result.refused:
        lines.append("campaign stopped: %s" % result.refused)
    missing = sorted(set(result.failed) | set(result.pending))
    if missing:
        lines.append("%d of %d descriptions did not finish:" % (len(missing), result.total))
        for i in missing:
            why = result.failed.get(i) or ("interrupted" if result.interrupted else
                                           "not run: the campaign stopped" if result.refused
                                           else "not run")
            lines.append("  #%d %s: %s" % (i, label(descriptions[i]), why))
    lines.append("%d of %d descriptions finished; results in %s"
                 % (len(result.finished), result.total, result.results))
    stream.write("\n".join(lines) + "\n")
    stream.flush()
