"""The runner: the process that runs descriptions, one at a time.

Each campaign worker owns one runner, started once with a clean environment,
and the runner owns one simulator in lockstep. A description is one request:
a fresh algorithm instance, one `run` of the module into a scratch
directory, the module's console lines into a log file. Nothing else lives in
this process, so no thread competes with the module for the interpreter
lock while it times `_tick`.

    python3 -m veskari_campaign.runner probe REFERENCE_JSON
    python3 -m veskari_campaign.runner serve CONFIG_JSON

Both speak one JSON object per line on what was their standard output;
standard output itself goes to the description's log (the module prints
there) or nowhere. Requests arrive on standard input. After a failed
description the runner replies and exits: its algorithm instance may hold a
dead connection whose release would wait out the module's time-out, and the
next description deserves a fresh simulator anyway.

When the algorithm itself raises (in its constructor, `_init`, `_tick` or
`_cleanup`) and the simulator is fine, that trial is a result, an `error`:
the module's run stops there, so the trials it finished are kept, the
trial is recorded as an error with the exception, and the remaining trials
run in a fresh instance and a fresh `run` on the same simulator (every trial
loads its world and mission afresh, so a trial does not depend on the ones
before it). Each planned trial is flown or is itself an error, and the
description finishes: running it again would raise again.
"""
import json
import os
import shutil
import sys
import time
import traceback

from . import algorithm as algorithm_ref
from . import names
from . import simulator as sim
from . import veskari_module
from ._util import CHILD_ENV, module_json, package_sha256, set_own_parent_death_signal, sha256_file
from .errors import CampaignError
from .folder import TickStats, description_document, error_result
from .messages import (ERROR, FAILED, FINISHED, OK, READY, STALE, Hello, MapResult, ProbeReply,
                       RunnerConfig, RunReply, RunRequest, decode, encode)


def algorithm_identity(reference, cls, path):
    return {"reference": algorithm_ref.describe(reference), "class": cls.__name__,
            "file": path, "sha256": sha256_file(path) if path else None}


def _protocol_channel():
    """The process's standard output becomes the reply channel; file
    descriptor 1 itself points at /dev/null until a description runs."""
    channel = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    return channel


def _send(channel, message):
    channel.write(encode(message))
    channel.flush()


def probe(reference):
    """Imports the module and the algorithm as a worker would; replies with
    their identities or with the reason it cannot."""
    channel = _protocol_channel()
    os.dup2(2, 1)   # what the algorithm's file prints at import: not on the channel
    try:
        cls, path = algorithm_ref.import_reference(reference)
        reply = ProbeReply(OK, module=veskari_module.identity(), campaign_sha256=package_sha256(),
                           algorithm=algorithm_identity(reference, cls, path), python=sys.version)
    except CampaignError as e:
        reply = ProbeReply(ERROR, error=str(e))
    except BaseException as e:
        reply = ProbeReply(ERROR, error="%s: %s" % (type(e).__name__, e))
    _send(channel, reply)
    return 0


class TickTimer:
    """Times the algorithm's own `_tick` per trial, in nanoseconds, around
    the bound method: the module's dispatch (interpreter lock, override
    lookup, argument conversion) is outside, the algorithm's work and its
    remote calls inside. Trials are told apart by `_init`, which the module
    calls once before each trial. `raised` is (hook, exception) of the last
    exception that left one of the three hooks."""

    def __init__(self):
        self.trials = []
        self.raised = None

    def attach(self, algorithm):
        import veskari
        base = veskari.BenchmarkingInterface
        cls = type(algorithm)
        # Only hooks the class defines: wrapping the module's own method
        # would turn its "pure virtual" error into endless recursion.
        if getattr(cls, "_init") is getattr(base, "_init") or \
                getattr(cls, "_tick") is getattr(base, "_tick"):
            return
        trials = self.trials
        init, tick, cleanup = algorithm._init, algorithm._tick, algorithm._cleanup
        now = time.perf_counter_ns
        current = [[].append]

        def timed_init():
            samples = []
            trials.append(samples)
            current[0] = samples.append
            try:
                return init()
            except BaseException as e:
                self.raised = ("_init", e)
                raise

        def timed_tick(vehicle, mission_info):
            start = now()
            try:
                tick(vehicle, mission_info)
            except BaseException as e:
                self.raised = ("_tick", e)
                raise
            end = now()
            current[0](end - start)

        def watched_cleanup():
            try:
                return cleanup()
            except BaseException as e:
                self.raised = ("_cleanup", e)
                raise

        algorithm._init = timed_init
        algorithm._tick = timed_tick
        if getattr(cls, "_cleanup") is not getattr(base, "_cleanup"):
            algorithm._cleanup = watched_cleanup

    def stats(self, since=0):
        """One TickStats per trial, from the `since`-th on."""
        import numpy
        out = []
        for samples in self.trials[since:]:
            if not samples:
                out.append(TickStats(count=0))
                continue
            us = numpy.asarray(samples, dtype=numpy.float64) / 1000.0
            out.append(TickStats(count=len(samples), mean_us=round(float(us.mean()), 3),
                                 median_us=round(float(numpy.median(us)), 3),
                                 p99_us=round(float(numpy.percentile(us, 99)), 3)))
        return out


class _ConsoleToLog:
    """File descriptors 1 and 2 into the description's log while it runs:
    the module prints there, and so may the algorithm."""

    def __init__(self, path, append=False):
        self.path = path
        self.append = append

    def __enter__(self):
        log = os.open(self.path, os.O_WRONLY | os.O_CREAT |
                      (os.O_APPEND if self.append else os.O_TRUNC), 0o644)
        sys.stdout.flush()
        sys.stderr.flush()
        self.saved_err = os.dup(2)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.close(log)
        return self

    def __exit__(self, *exc):
        sys.stdout.flush()
        sys.stderr.flush()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        os.dup2(self.saved_err, 2)
        os.close(self.saved_err)
        return False


class Runner:
    def __init__(self, config):
        self.config = config
        self.scratch = config.scratch
        self.reference = config.algorithm
        self.module = veskari_module.identity()
        import veskari
        # The module loads numpy when a vector first crosses into Python;
        # done here, that cost stays out of the first description's `_tick`.
        veskari.VehicleState().position
        self.cls, path = algorithm_ref.import_reference(self.reference)
        self.algorithm = algorithm_identity(self.reference, self.cls, path)
        self.campaign_sha256 = package_sha256()
        self.simulator_identity = sim.identify(config.simulator)
        self.simulator = sim.Simulator(config.simulator, config.lockstep, self.scratch,
                                       config.worlds, config.latency)
        # What this simulator loaded: hashed now, as it read them at start.
        self.worlds = {name: w.sha256 for name, w in
                       sim.world_files(self.simulator.worlds_dir).items()} \
            if self.simulator.worlds_dir else None
        # What the default wall-clock limit of a description is derived from.
        self.time_limits = sim.mission_time_limits(self.simulator.worlds_dir) \
            if self.simulator.worlds_dir else {}

    def refused_name(self, description):
        """Which name of the description this runner's simulator does not
        take, in words, or None."""
        try:
            return names.problem(sim.Catalogue.attach(self.simulator.port), description)
        except Exception:
            return None

    def hello(self):
        return Hello(READY, pid=os.getpid(), module=self.module, algorithm=self.algorithm,
                     campaign_sha256=self.campaign_sha256,
                     simulator=dict(self.simulator_identity.to_json(), port=self.simulator.port,
                                    pid=self.simulator.process.pid,
                                    worlds_dir=self.simulator.worlds_dir, worlds=self.worlds,
                                    time_limits=self.time_limits))

    def stale(self, expect):
        """What differs from the code the campaign was started with, or None."""
        if expect.module_sha256 != self.module["sha256"]:
            return "the veskari module %s is another build (sha256 %s, campaign %s)" % (
                self.module["file"], self.module["sha256"][:12], expect.module_sha256[:12])
        if expect.campaign_sha256 != self.campaign_sha256:
            return "the veskari_campaign package differs from the driver's"
        path = self.algorithm["file"]
        now = sha256_file(path) if path and os.path.exists(path) else None
        if now != expect.algorithm_sha256:
            return "the algorithm file %s changed since the campaign started (sha256 %s, campaign %s)" % (
                path, (now or "missing")[:12], (expect.algorithm_sha256 or "")[:12])
        if self.algorithm["sha256"] != now:
            return "this runner imported an older version of the algorithm file %s" % path
        return None

    def run(self, request):
        stale = self.stale(request.expect)
        if stale:
            return RunReply(STALE, error=stale)
        run_dir = os.path.join(self.scratch, "run")
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(run_dir)
        log_path = os.path.join(run_dir, "console.log")
        describing = None
        if request.map and self.simulator_identity.describes_worlds:
            # Beside the run, so that it adds nothing to the time between
            # descriptions.
            describing = sim.WorldDescription(self.simulator_identity, request.description, run_dir,
                                              self.config.worlds)
        flights = _Flights(self, request.description, run_dir, log_path)
        failure = flights.fly()
        mapped = MapResult(**describing.finish()) if describing is not None else None
        return failure if failure is not None else flights.reply(mapped)


def _exception_type(error):
    cls = type(error)
    return cls.__qualname__ if cls.__module__ in ("builtins", "__main__") else \
        "%s.%s" % (cls.__module__, cls.__qualname__)


# Algorithm instances of failed runs: never released (the runner ends with
# os._exit after a failure), as their connection may be dead.
_UNRELEASED = []


class _Flights:
    """The module's runs of one description: one, or after each trial the
    algorithm's exception ended, another for the trials left."""

    MESSAGE_CHARS = 2000

    def __init__(self, runner, description, run_dir, log_path):
        self.runner = runner
        self.description = description
        self.run_dir = run_dir
        self.log_path = log_path
        self.timer = TickTimer()
        self.results = []       # every trial's result, errors included
        self.ticks = []
        self.only = None        # the module's own results file, when one run did it all
        self.runs = 0
        self.setup = None
        self.ready = self.ended = None

    def fly(self):
        """Runs every planned trial; a failed RunReply when the description
        cannot be flown (the simulator's or the module's fault), else None."""
        planned = self.description["trials"]
        while True:
            left = planned - len(self.results)
            error, hook, (entry, path, problem), timed = self._one_run(
                dict(self.description, trials=left) if self.runs else self.description)
            if error is None:
                if entry is None:
                    return RunReply(FAILED, error="campaign: " + problem, retry=True,
                                    log=self.log_path)
                if self.runs == 1:
                    self.only = path
                self.results += veskari_module.trial_results(entry)
                self.ticks += timed
                return None
            if hook is None:
                return self._failed(error)
            finished = veskari_module.trial_results(entry) if entry else []
            self.results += finished
            self.ticks += timed[:len(finished)]
            result = error_result(_exception_type(error),
                                  (str(error).strip() or repr(error))[:self.MESSAGE_CHARS], hook)
            # Its constructor raised: so would every later instance.
            for _ in range(1 if hook != "__init__" else max(1, left - len(finished))):
                self.results.append(result)
                self.ticks.append(timed[len(finished)] if len(timed) > len(finished)
                                  else TickStats(count=0))
            if len(self.results) >= planned:
                return None

    def _one_run(self, description):
        """(exception or None, the hook it left or None, the module's
        (entry, results file, problem) of this run as far as it got, its
        TickStats per trial)."""
        out_dir = os.path.join(self.run_dir, "results-%d" % self.runs)
        os.makedirs(out_dir)
        timer = self.timer
        before = len(timer.trials)
        timer.raised = None
        error = hook = instance = None
        with _ConsoleToLog(self.log_path, append=self.runs > 0):
            try:
                started = time.perf_counter()
                instance = self.runner.cls("127.0.0.1", self.runner.simulator.port)
                timer.attach(instance)
                instance.add_benchmarking_description(veskari_module.build_description(description))
                ready = time.perf_counter()
                if self.ready is None:
                    self.ready, self.setup = ready, ready - started
                instance.run(out_dir)
            except BaseException as e:  # reported as the trial's or the description's
                error = e
                traceback.print_exc()
                raised = timer.raised[1] if timer.raised else None
                if raised is e or (type(raised) is type(e) and raised.args == e.args):
                    hook = timer.raised[0]
                elif instance is None:
                    hook = "__init__"
            self.ended = time.perf_counter()
        self.runs += 1
        if hook is not None and (veskari_module.is_connection_fault(error) or
                                 self.runner.simulator.process.poll() is not None):
            hook = None     # the simulator's fault, seen from inside a hook
        if error is not None and hook is None:
            # Its connection may be dead: releasing it would wait out the
            # module's time-out. The runner exits after a failure.
            _UNRELEASED.append(instance)
        del instance
        return error, hook, veskari_module.read_single_result(out_dir), timer.stats(since=before)

    def _failed(self, error):
        simulator = self.runner.simulator
        message = str(error).strip() + simulator.exit_note()
        settled = veskari_module.is_settled(error)
        if settled and simulator.process.poll() is None:
            # Say which name the simulator refused: the module cannot.
            said = self.runner.refused_name(self.description)
            if said:
                message = "%s (the module: %s)" % (said, message)
        return RunReply(FAILED, error="%s: %s" % (type(error).__name__, message),
                        error_type=_exception_type(error), retry=not settled, log=self.log_path)

    def reply(self, mapped):
        """The FINISHED reply, or FAILED when the trials and their timing
        do not add up."""
        if len(self.ticks) != len(self.results):
            return RunReply(FAILED, retry=True, log=self.log_path,
                            error="campaign: timed %d trials, the module reports %d"
                                  % (len(self.ticks), len(self.results)))
        results = self.only
        if results is None:
            results = os.path.join(self.run_dir, "results.json")
            with open(results, "w", encoding="utf-8") as f:
                f.write(module_json({"Benchmarks": [description_document(self.description,
                                                                         self.results)]}))
        # perf_counter is the system's monotonic clock: the windows of all
        # runners on one machine line up (bench/campaign_bench.py uses them).
        # No run started when the algorithm's constructor raised.
        ready = self.ready if self.ready is not None else self.ended
        return RunReply(FINISHED, results=results, log=self.log_path, ticks=self.ticks,
                        run_seconds=self.ended - ready, setup_seconds=self.setup or 0.0,
                        run_window=[ready, self.ended], map=mapped)


def serve(config):
    if not set_own_parent_death_signal(config.parent):
        return 1
    channel = _protocol_channel()
    err = os.open(os.path.join(config.scratch, "runner.err"),
                  os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(err, 2)
    os.close(err)
    try:
        runner = Runner(config)
    except CampaignError as e:
        _send(channel, Hello(ERROR, error=str(e)))
        return 1
    except BaseException as e:
        _send(channel, Hello(ERROR, error="%s: %s" % (type(e).__name__, e)))
        return 1
    _send(channel, runner.hello())
    status = 0
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            break
        request = decode(RunRequest, line)
        if request.kind != "run":
            break
        reply = runner.run(request)
        _send(channel, reply)
        if reply.status != FINISHED:
            status = 3
            break
    runner.simulator.stop()
    channel.close()
    # No destructors: a failed description may have left an instance whose
    # release would wait for a dead simulator.
    os._exit(status)


def main(argv):
    os.environ[CHILD_ENV] = "1"
    if len(argv) != 3 or argv[1] not in ("probe", "serve"):
        sys.stderr.write("usage: python3 -m veskari_campaign.runner probe|serve JSON\n")
        return 2
    if argv[1] == "probe":
        return probe(json.loads(argv[2]))
    return serve(decode(RunnerConfig, argv[2]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
