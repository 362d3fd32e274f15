"""The worker side: a Dask worker plugin that owns one runner process (and,
through it, one simulator), and the task that hands it one description.

The plugin starts the runner when it is registered and again after any
failed description, so a crashed or stalled simulator never serves a second
description. One description at a time per simulator: the worker offers one
unit of the resource the campaign's tasks ask for, and the plugin's lock is
taken without waiting, so a second description arriving anyway is refused
instead of silently sharing the simulator.
"""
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

from . import veskari_module
from ._util import CHILD_ENV, Spawner, package_sha256, scratch_folder, sweep_scratch
from .errors import CampaignError
from .locate import find_simulator
from .messages import (ERROR, FAILED, FINISHED, READY, REFUSED, STALE, Hello, PluginConfig,
                       RunnerConfig, RunReply, RunRequest, Task, TaskReply, decode, encode)
from .settings import wall_clock_limit

PLUGIN_NAME = "veskari-campaign"
STARTED_TOPIC = "veskari-campaign-started"
READY_SECONDS = 120.0

# Loaded code, hashed once at import: what this process actually runs.
CAMPAIGN_SHA256 = package_sha256()
# The one unit a worker offers, named after its code: the driver's tasks ask
# for the driver's, so Dask never hands one to a worker that runs other
# campaign code (the driver names such a worker and leaves it out).
RESOURCE_PREFIX = "veskari_sim"
RESOURCE = "%s_%s" % (RESOURCE_PREFIX, CAMPAIGN_SHA256[:16])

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
        self.scratch = scratch_folder(scratch_parent)
        runner_config = RunnerConfig(algorithm=config.algorithm,
                                     simulator=config.simulator or find_simulator(),
                                     lockstep=config.lockstep, scratch=self.scratch,
                                     parent=os.getpid(), worlds=config.worlds,
                                     latency=config.latency)
        env = _clean_environment(has_nanny)
        # The driver's module and working directory for a local campaign;
        # a worker started by hand finds its own.
        paths = list(config.python_path)
        paths.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        if env.get("PYTHONPATH"):
            paths.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(paths)
        self.process = Spawner.get().popen(
            [sys.executable, "-m", "veskari_campaign.runner", "serve", encode(runner_config).strip()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=env, cwd=config.cwd or os.getcwd(), start_new_session=True,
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
        return line

    def ready(self):
        """The runner's Hello; raises RuntimeError with the reason when it
        could not start."""
        if self.hello is None:
            try:
                line = self._read_line(time.monotonic() + READY_SECONDS)
                hello = decode(Hello, line) if line is not None else \
                    Hello(ERROR, error="the runner did not start within %.0f s" % READY_SECONDS)
            except EOFError:
                hello = Hello(ERROR, error="the runner exited at start%s" % self._why())
            if hello.status != READY:
                self.stop()
                raise RuntimeError(hello.error or "the runner did not start")
            self.hello = hello
        return self.hello

    def request(self, message, timeout, why=""):
        """The RunReply to a RunRequest; a failed one when the runner dies or
        `timeout` seconds pass (`why`: how the limit came about, for the
        message)."""
        deadline = None if not timeout else time.monotonic() + timeout
        log = os.path.join(self.scratch, "run", "console.log")
        try:
            self.process.stdin.write(encode(message).encode("utf-8"))
            self.process.stdin.flush()
            line = self._read_line(deadline)
        except (EOFError, BrokenPipeError):
            return RunReply(FAILED, retry=True, log=log,
                            error="the runner process died%s" % self._why())
        if line is None:
            self.stop()
            return RunReply(FAILED, retry=True, log=log,
                            error="the description did not finish within %g s%s" % (timeout, why))
        return decode(RunReply, line)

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
    only the campaign's configuration when it travels, in its JSON form, so
    that a worker running other campaign code still unpickles it and can
    say so."""

    name = PLUGIN_NAME

    def __init__(self, config):
        self.config = config if isinstance(config, PluginConfig) else PluginConfig.from_json(config)
        self._unit = None
        self._unit_error = None
        self._lock = None
        self._closed = False

    def __getstate__(self):
        return {"config": self.config.to_json()}

    def __setstate__(self, state):
        self.__init__(state["config"])

    async def setup(self, worker):
        self._lock = threading.Lock()
        self._worker = worker
        self._address = worker.address
        self._host = socket.gethostname()
        self._nanny = bool(getattr(worker, "nanny", None))
        self._scratch_parent = scratch_parent(worker)
        # Left by runners of workers or drivers that were killed.
        sweep_scratch(self._scratch_parent)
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
        """The TaskReply to a Task."""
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

    def _ask_runner(self, task, where):
        """(Hello, RunReply) of the runner, a fresh one when the first had
        imported older code; or (None, refusal)."""
        for attempt in (1, 2):
            unit = self._unit if self._unit is not None and self._unit.alive() else self._start_unit()
            if unit is None:
                return None, refusal(task, "worker %s cannot start its runner: %s"
                                     % (self._address, self._unit_error or "the worker is closing"),
                                     where)
            try:
                hello = unit.ready()
            except RuntimeError as e:
                self._unit = None
                unit.remove()
                return None, refusal(task, "worker %s cannot start its runner: %s"
                                     % (self._address, e), where)
            where.update(simulator_port=hello.simulator["port"], runner_pid=hello.pid)
            if task.timeout:
                limit, why = task.timeout, " (--timeout)"
            else:
                limit, words = wall_clock_limit(task.description, hello.simulator.get("time_limits"),
                                                self.config.lockstep)
                why = ", its default wall-clock limit (%s); --timeout sets another" % words
            reply = unit.request(RunRequest(task.description, task.expect, task.map), limit, why)
            if reply.status == STALE and attempt == 1:
                self._start_unit()   # a fresh runner imports what is on disk now
                continue
            break
        if reply.status == STALE:
            return None, refusal(task, "worker %s: %s: restart the workers after a rebuild or an edit"
                                 % (self._address, reply.error), where)
        return hello, reply

    def _run(self, task):
        where = {"worker": self._address, "host": self._host}
        # Which descriptions actually ran when a worker died: Dask blames
        # every description it had given that worker (see schedule.py).
        self._worker.log_event(STARTED_TOPIC, {"key": task.key})
        if task.expect.campaign_sha256 != CAMPAIGN_SHA256:
            return refusal(task, "worker %s runs other veskari_campaign code than the driver: "
                                 "restart the workers after an update" % self._address, where)
        hello, reply = self._ask_runner(task, where)
        if hello is None:
            return reply
        s = hello.simulator
        worlds = s.get("worlds")
        result = TaskReply(task.index, task.attempt, reply.status, **where,
                           simulator={"path": s["path"], "sha256": s["sha256"],
                                      "version": s["version"], "port": s["port"],
                                      "worlds_dir": s.get("worlds_dir"),
                                      "world_sha256": worlds.get(task.description["world_name"])
                                      if worlds is not None else None},
                           module_sha256=hello.module["sha256"], log=_read_text(reply.log))
        if reply.status == FINISHED:
            result.document = veskari_module.read_entry(reply.results)
            result.ticks, result.run_seconds = reply.ticks, reply.run_seconds
            result.setup_seconds, result.run_window = reply.setup_seconds, reply.run_window
            if reply.map is not None and reply.map.file:
                result.map = _read_text(reply.map.file)
            elif reply.map is not None:
                result.map_error = reply.map.error
            elif task.map:
                result.map_unsupported = True
        else:
            result.error, result.retry = reply.error or "unknown failure", reply.retry
            result.error_type = reply.error_type
            self._start_unit()   # a fresh runner and simulator for the next one
        return result


def _read_text(path):
    if not path:
        return ""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def refusal(task, message, where=None):
    return TaskReply(task.index, task.attempt, REFUSED, error=message, **(where or {}))


def run_description(task):
    """The Dask task: one description on this worker's runner. Takes and
    returns the JSON forms of Task and TaskReply."""
    from distributed import get_worker
    task = Task.from_json(task)
    worker = get_worker()
    plugin = worker.plugins.get(PLUGIN_NAME)
    if plugin is None:
        return refusal(task, "worker %s has no campaign plugin" % worker.address).to_json()
    return plugin.run(task).to_json()
