"""The worker side: a Dask worker plugin that owns one runner process (and,
through it, one simulator), and the task that hands it one description.

The plugin starts the runner when it is registered and again after any
failed description, so a crashed or stalled simulator never serves a second
description. One description at a time per simulator: the worker offers one
unit of the resource the campaign's tasks ask for, and the plugin's lock is
taken without waiting, so a second description arriving anyway is refused
instead of silently sharing the simulator.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from ._util import CHILD_ENV, Spawner, package_sha256
from .errors import CampaignError
from .locate import find_simulator

PLUGIN_NAME = "veskari-campaign"
RESOURCE = "veskari_sim"
STARTED_TOPIC = "veskari-campaign-started"
READY_SECONDS = 120.0

# Loaded code, hashed once at import: what this process actually runs.
CAMPAIGN_SHA256 = package_sha256()

try:
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError:  # the runner never needs Dask
    WorkerPlugin = object


def _clean_environment(has_nanny):
    """The environment the runner gets: ours, without what Dask's nanny put
    in for its own workers (MALLOC_TRIM_THRESHOLD_=65536 made `_tick` several
    times slower), and with the campaign's own marker."""
    env = dict(os.environ)
    if has_nanny:
        try:
            import dask
            added = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
            added.update(dask.config.get("distributed.nanny.environ", {}))
        except Exception:
            added = {"MALLOC_TRIM_THRESHOLD_": 65536}
        for key, value in added.items():
            if key in env and env[key] == str(value):
                del env[key]
    env[CHILD_ENV] = "1"
    return env


def scratch_parent(worker):
    """Where a worker's runner keeps its scratch files: the module's results
    file of the description in progress, the console log, the simulator's
    output. The module saves its results file after every trial with an
    fsync, which the campaign does not need there (a finished description is
    saved durably in --out; an unfinished one runs again), so memory-backed
    /dev/shm when there is one: on disk those saves cost milliseconds per
    description."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK | os.X_OK):
        return shm
    return getattr(worker, "local_directory", None) or tempfile.gettempdir()


class Unit:
    """One runner process with its simulator, and the pipe to it."""

    def __init__(self, config, scratch_parent, has_nanny):
        self.scratch = tempfile.mkdtemp(prefix="veskari-campaign-", dir=scratch_parent)
        simulator = config["simulator"] or find_simulator()
        runner_config = {"algorithm": config["algorithm"], "simulator": simulator,
                         "lockstep": config["lockstep"], "scratch": self.scratch,
                         "parent": os.getpid()}
        env = _clean_environment(has_nanny)
        # The driver's module and working directory for a local campaign;
        # a worker started by hand finds its own.
        paths = list(config.get("python_path") or [])
        paths.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        if env.get("PYTHONPATH"):
            paths.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(paths)
        self.process = Spawner.get().popen(
            [sys.executable, "-m", "veskari_campaign.runner", "serve", json.dumps(runner_config)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=env, cwd=config.get("cwd") or os.getcwd(), start_new_session=True,
            close_fds=True)
        self.hello = None
        self._buffer = b""

    def _read_line(self, deadline):
        fd = self.process.stdout.fileno()
        while b"\n" not in self._buffer:
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                return None
            ready, _, _ = select.select([fd], [], [], wait if wait is None else min(wait, 1.0))
            if not ready:
                continue
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                raise EOFError
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return json.loads(line.decode("utf-8"))

    def ready(self):
        """The runner's greeting; raises RuntimeError with the reason when it
        could not start."""
        if self.hello is None:
            try:
                hello = self._read_line(time.monotonic() + READY_SECONDS)
            except EOFError:
                hello = {"status": "error", "error": "the runner exited at start%s" % self._why()}
            if hello is None:
                hello = {"status": "error", "error": "the runner did not start within %.0f s"
                         % READY_SECONDS}
            if hello.get("status") != "ready":
                self.stop()
                raise RuntimeError(hello.get("error", "the runner did not start"))
            self.hello = hello
        return self.hello

    def request(self, message, timeout):
        deadline = None if not timeout else time.monotonic() + timeout
        try:
            self.process.stdin.write((json.dumps(message) + "\n").encode("utf-8"))
            self.process.stdin.flush()
            reply = self._read_line(deadline)
        except (EOFError, BrokenPipeError):
            return {"status": "failed", "retry": True,
                    "error": "the runner process died%s" % self._why(),
                    "log": os.path.join(self.scratch, "run", "console.log")}
        if reply is None:
            self.stop()
            return {"status": "failed", "retry": True,
                    "error": "the description did not finish within %g s" % timeout,
                    "log": os.path.join(self.scratch, "run", "console.log")}
        return reply

    def _why(self):
        try:
            code = self.process.wait(5)
        except subprocess.TimeoutExpired:
            return ""
        if code < 0:
            try:
                return " (killed by %s)" % signal.Signals(-code).name
            except ValueError:
                return " (killed by signal %d)" % -code
        detail = ""
        try:
            with open(os.path.join(self.scratch, "runner.err"), "rb") as f:
                lines = f.read()[-2000:].decode("utf-8", "replace").strip().splitlines()
            if lines:
                detail = ": " + lines[-1]
        except OSError:
            pass
        return " (exit status %d%s)" % (code, detail)

    def alive(self):
        return self.process.poll() is None

    def stop(self, wait=2.0):
        """Ends the runner: end of input first, so an idle one exits by
        itself; killed after `wait` seconds (its simulator goes with it)."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def remove(self, wait=2.0):
        self.stop(wait)
        shutil.rmtree(self.scratch, ignore_errors=True)


class CampaignPlugin(WorkerPlugin):
    """Registered by the driver on every worker, present and future. Holds
    only the campaign's configuration when it travels."""

    name = PLUGIN_NAME

    def __init__(self, config):
        self.config = config
        self._unit = None
        self._unit_error = None
        self._lock = None
        self._closed = False

    def __getstate__(self):
        return {"config": self.config}

    def __setstate__(self, state):
        self.__init__(state["config"])

    async def setup(self, worker):
        self._lock = threading.Lock()
        self._worker = worker
        self._address = worker.address
        self._host = socket.gethostname()
        self._nanny = bool(getattr(worker, "nanny", None))
        self._scratch_parent = scratch_parent(worker)
        self._start_unit()   # boots while the driver submits
        if worker.state.total_resources.get(RESOURCE) != 1:
            await worker.set_resources(**{RESOURCE: 1})

    def teardown(self, worker):
        # The campaign is over or stopped: a description still running is
        # not waited for.
        self._closed = True
        if self._unit is not None:
            self._unit.remove(wait=0.1)
            self._unit = None

    def _start_unit(self):
        """A fresh runner and simulator; None (with the reason kept) when
        they cannot be started here."""
        if self._unit is not None:
            self._unit.remove()
            self._unit = None
        if self._closed:
            return None
        try:
            self._unit = Unit(self.config, self._scratch_parent, self._nanny)
            self._unit_error = None
        except (CampaignError, OSError) as e:
            self._unit_error = str(e)
        return self._unit

    def run(self, task):
        if self._lock is None:
            return refusal(task, "the campaign plugin on worker %s was not set up" % self._address)
        if not self._lock.acquire(blocking=False):
            return refusal(task, "worker %s was given a second description while its simulator "
                                 "runs one; start workers with one thread (--nthreads 1)"
                           % self._address)
        try:
            return self._run(task)
        finally:
            self._lock.release()

    def _run(self, task):
        where = {"worker": self._address, "host": self._host}
        # Which descriptions actually ran when a worker died: Dask blames
        # every description it had given that worker (see driver.py).
        self._worker.log_event(STARTED_TOPIC, {"key": task.get("key")})
        if task["expect"]["campaign_sha256"] != CAMPAIGN_SHA256:
            return refusal(task, "worker %s runs other veskari_campaign code than the driver: "
                                 "restart the workers after an update" % self._address, where)
        for attempt in (1, 2):
            unit = self._unit if self._unit is not None and self._unit.alive() else self._start_unit()
            if unit is None:
                return refusal(task, "worker %s cannot start its runner: %s"
                               % (self._address, self._unit_error or "the worker is closing"), where)
            try:
                hello = unit.ready()
            except RuntimeError as e:
                self._unit = None
                unit.remove()
                return refusal(task, "worker %s cannot start its runner: %s" % (self._address, e),
                               where)
            where.update(simulator_port=hello["simulator"]["port"], runner_pid=hello["pid"])
            reply = unit.request({"kind": "run", "description": task["description"],
                                  "expect": task["expect"], "map": task.get("map", False)},
                                 task.get("timeout"))
            if reply["status"] == "stale" and attempt == 1:
                self._start_unit()   # a fresh runner imports what is on disk now
                continue
            break
        if reply["status"] == "stale":
            return refusal(task, "worker %s: %s: restart the workers after a rebuild or an edit"
                           % (self._address, reply["error"]), where)
        result = dict(where, index=task["index"], attempt=task["attempt"], status=reply["status"],
                      simulator=_simulator_summary(hello), module_sha256=hello["module"]["sha256"],
                      log=_read_text(reply.get("log")))
        if reply["status"] == "finished":
            with open(reply["results"], "rb") as f:
                result["document"] = json.loads(f.read().decode("utf-8"))["Benchmarks"][0]
            result.update(ticks=reply["ticks"], run_seconds=reply["run_seconds"],
                          setup_seconds=reply["setup_seconds"], run_window=reply["run_window"])
            mapped = reply.get("map")
            if mapped and mapped.get("file"):
                result["map"] = _read_text(mapped["file"])
            elif mapped:
                result["map_error"] = mapped.get("error")
            elif task.get("map"):
                result["map_unsupported"] = True
        else:
            result.update(error=reply.get("error", "unknown failure"), retry=reply.get("retry", True))
            self._start_unit()   # a fresh runner and simulator for the next one
        return result


def _simulator_summary(hello):
    s = hello["simulator"]
    return {"path": s["path"], "sha256": s["sha256"], "version": s["version"], "port": s["port"]}


def _read_text(path):
    if not path:
        return ""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def refusal(task, message, where=None):
    return dict(where or {}, index=task["index"], attempt=task["attempt"], status="refused",
                error=message)


def run_description(task):
    """The Dask task: one description on this worker's runner."""
    from distributed import get_worker
    worker = get_worker()
    plugin = worker.plugins.get(PLUGIN_NAME)
    if plugin is None:
        return refusal(task, "worker %s has no campaign plugin" % worker.address)
    return plugin.run(task)
