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
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

from . import algorithm as algorithm_ref
from ._util import CHILD_ENV, package_sha256, popen_tied, set_own_parent_death_signal, sha256_file
from .errors import CampaignError
from .locate import describe_world_command

SIM_START_SECONDS = 20.0
LISTENING = re.compile(r"listening on (\S+):(\d+)\s*$")
# The module's description check: the same answer however often it is asked.
NOT_RETRIED = re.compile(r"^(The world '.*' does not exist\.|"
                         r"The procedural location '.*' does not exist in world '.*'\.)$", re.S)


def module_identity():
    import veskari
    path = os.path.realpath(veskari.__file__)
    try:
        import importlib.metadata
        version = importlib.metadata.version("veskari")
    except Exception:
        version = None
    return {"file": path, "sha256": sha256_file(path), "version": version}


def algorithm_identity(reference, cls, path):
    return {"reference": algorithm_ref.describe(reference), "class": cls.__name__,
            "file": path, "sha256": sha256_file(path) if path else None}


def simulator_identity(path):
    path = os.path.realpath(path)
    version = None
    try:
        done = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=10)
        text = done.stdout.decode("utf-8", "replace").strip()
        if done.returncode == 0 and text:
            version = text.splitlines()[0]
    except (OSError, subprocess.SubprocessError):
        pass
    try:
        helped = subprocess.run([path, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=10)
        describes = b"--describe-world" in helped.stdout + helped.stderr
    except (OSError, subprocess.SubprocessError):
        describes = False
    return {"path": path, "sha256": sha256_file(path), "version": version,
            "describe_world": describes}


def _protocol_channel():
    """The process's standard output becomes the reply channel; file
    descriptor 1 itself points at /dev/null until a description runs."""
    channel = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    return channel


def _send(channel, message):
    channel.write(json.dumps(message, allow_nan=False) + "\n")
    channel.flush()


def probe(reference):
    """Imports the module and the algorithm as a worker would; replies with
    their identities or with the reason it cannot."""
    channel = _protocol_channel()
    os.dup2(2, 1)   # what the algorithm's file prints at import: not on the channel
    try:
        cls, path = algorithm_ref.import_reference(reference)
        reply = {"status": "ok", "module": module_identity(), "campaign_sha256": package_sha256(),
                 "algorithm": algorithm_identity(reference, cls, path), "python": sys.version}
    except CampaignError as e:
        reply = {"status": "error", "error": str(e)}
    except BaseException as e:
        reply = {"status": "error", "error": "%s: %s" % (type(e).__name__, e)}
    _send(channel, reply)
    return 0


class TickTimer:
    """Times the algorithm's own `_tick` per trial, in nanoseconds, around
    the bound method: the module's dispatch (interpreter lock, override
    lookup, argument conversion) is outside, the algorithm's work and its
    remote calls inside. Trials are told apart by `_init`, which the module
    calls once before each trial."""

    def __init__(self):
        self.trials = []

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
        init, tick = algorithm._init, algorithm._tick
        now = time.perf_counter_ns
        current = [[].append]

        def timed_init():
            samples = []
            trials.append(samples)
            current[0] = samples.append
            return init()

        def timed_tick(vehicle, mission_info):
            start = now()
            tick(vehicle, mission_info)
            end = now()
            current[0](end - start)

        algorithm._init = timed_init
        algorithm._tick = timed_tick

    def stats(self):
        import numpy
        out = []
        for samples in self.trials:
            if not samples:
                out.append({"count": 0, "mean_us": None, "median_us": None, "p99_us": None})
                continue
            us = numpy.asarray(samples, dtype=numpy.float64) / 1000.0
            out.append({"count": len(samples),
                        "mean_us": round(float(us.mean()), 3),
                        "median_us": round(float(numpy.median(us)), 3),
                        "p99_us": round(float(numpy.percentile(us, 99)), 3)})
        return out


def build_description(description):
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


class Simulator:
    def __init__(self, path, lockstep, scratch):
        self.out_path = os.path.join(scratch, "simulator.out")
        self.err_path = os.path.join(scratch, "simulator.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = popen_tied(
                [path, "--host", "127.0.0.1", "--port", "0", "--lockstep", repr(float(lockstep))],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, close_fds=True)
        deadline = time.monotonic() + SIM_START_SECONDS
        self.port = None
        while self.port is None:
            with open(self.out_path, "rb") as f:
                match = LISTENING.search(f.readline().decode("utf-8", "replace"))
            if match:
                self.port = int(match.group(2))
            elif self.process.poll() is not None:
                raise CampaignError("the simulator %s exited with status %s at start: %s"
                                    % (path, self.process.returncode, self.errors()))
            elif time.monotonic() > deadline:
                self.stop()
                raise CampaignError("the simulator %s did not report its port within %.0f s"
                                    % (path, SIM_START_SECONDS))
            else:
                time.sleep(0.005)

    def errors(self):
        try:
            with open(self.err_path, "rb") as f:
                text = f.read()[-2000:].decode("utf-8", "replace").strip()
        except OSError:
            return ""
        return " | ".join(text.splitlines()[-5:])

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Runner:
    def __init__(self, config):
        self.config = config
        self.scratch = config["scratch"]
        self.reference = config["algorithm"]
        self.module = module_identity()
        import veskari
        # The module loads numpy when a vector first crosses into Python;
        # done here, that cost stays out of the first description's `_tick`.
        veskari.VehicleState().position
        self.cls, path = algorithm_ref.import_reference(self.reference)
        self.algorithm = algorithm_identity(self.reference, self.cls, path)
        self.campaign_sha256 = package_sha256()
        self.simulator_info = simulator_identity(config["simulator"])
        self.simulator = Simulator(config["simulator"], config["lockstep"], self.scratch)

    def hello(self):
        return {"status": "ready", "pid": os.getpid(), "module": self.module,
                "algorithm": self.algorithm, "campaign_sha256": self.campaign_sha256,
                "simulator": dict(self.simulator_info, port=self.simulator.port,
                                  pid=self.simulator.process.pid)}

    def stale(self, expect):
        """What differs from the code the campaign was started with, or None."""
        if expect["module_sha256"] != self.module["sha256"]:
            return "the veskari module %s is another build (sha256 %s, campaign %s)" % (
                self.module["file"], self.module["sha256"][:12], expect["module_sha256"][:12])
        if expect["campaign_sha256"] != self.campaign_sha256:
            return "the veskari_campaign package differs from the driver's"
        path = self.algorithm["file"]
        now = sha256_file(path) if path and os.path.exists(path) else None
        if now != expect["algorithm_sha256"]:
            return "the algorithm file %s changed since the campaign started (sha256 %s, campaign %s)" % (
                path, (now or "missing")[:12], expect["algorithm_sha256"][:12])
        if self.algorithm["sha256"] != now:
            return "this runner imported an older version of the algorithm file %s" % path
        return None

    def run(self, request):
        stale = self.stale(request["expect"])
        if stale:
            return {"status": "stale", "error": stale}
        run_dir = os.path.join(self.scratch, "run")
        shutil.rmtree(run_dir, ignore_errors=True)
        out_dir = os.path.join(run_dir, "results")
        os.makedirs(out_dir)
        log_path = os.path.join(run_dir, "console.log")
        timer = TickTimer()
        error = None
        log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        sys.stdout.flush()
        sys.stderr.flush()
        saved_err = os.dup(2)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.close(log)
        instance = None
        mapping = self.start_describe_world(request["description"], run_dir) if request.get("map") else None
        try:
            started = time.perf_counter()
            instance = self.cls("127.0.0.1", self.simulator.port)
            timer.attach(instance)
            instance.add_benchmarking_description(build_description(request["description"]))
            ready = time.perf_counter()
            instance.run(out_dir)
            ended = time.perf_counter()
        except BaseException as e:  # reported as the description's failure
            error = e
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
            os.dup2(saved_err, 2)
            os.close(saved_err)
        mapped = self.finish_describe_world(mapping)
        if error is not None:
            message = str(error).strip()
            if self.simulator.process.poll() is not None:
                message += " (the simulator had exited with status %s%s)" % (
                    self.simulator.process.returncode,
                    ": " + self.simulator.errors() if self.simulator.errors() else "")
            return {"status": "failed", "error": "%s: %s" % (type(error).__name__, message),
                    "retry": not (isinstance(error, RuntimeError) and NOT_RETRIED.match(str(error))),
                    "log": log_path}
        del instance
        files = glob.glob(os.path.join(out_dir, "Veskari_*.json"))
        problem = None
        if len(files) != 1:
            problem = "the module left %d results files" % len(files)
        else:
            try:
                with open(files[0], "rb") as f:
                    document = json.loads(f.read().decode("utf-8"))
                benchmarks = document["Benchmarks"]
                if len(benchmarks) != 1:
                    problem = "the results document holds %d descriptions" % len(benchmarks)
            except (OSError, ValueError, KeyError, TypeError) as e:
                problem = "the results file cannot be read: %s" % e
        ticks = timer.stats()
        if problem is None and len(ticks) != len(benchmarks[0].get("Results", [])):
            problem = "timed %d trials, the module reports %d" % (
                len(ticks), len(benchmarks[0].get("Results", [])))
        if problem:
            return {"status": "failed", "error": "campaign: " + problem, "retry": True, "log": log_path}
        # perf_counter is the system's monotonic clock: the windows of all
        # runners on one machine line up (bench/campaign_bench.py uses them).
        reply = {"status": "finished", "results": files[0], "log": log_path, "ticks": ticks,
                 "run_seconds": ended - ready, "setup_seconds": ready - started,
                 "run_window": [ready, ended]}
        if request.get("map"):
            reply["map"] = mapped
        return reply

    def start_describe_world(self, description, run_dir):
        """Starts the simulator describing the world's geometry, for top-down
        maps, beside the run: it takes about as long as a process start, and
        at the lowest CPU priority (SCHED_IDLE) it runs only where the run
        leaves a core idle, so it neither adds to the time between
        descriptions nor to the ticks the run times. None when this
        simulator cannot describe worlds."""
        if not self.simulator_info["describe_world"]:
            return None
        args = describe_world_command(
            self.simulator_info["path"], description["world_name"],
            [(p["procedural_location"], p["radius"], p["seed"])
             for p in description["procedural_descriptions"]])
        path = os.path.join(run_dir, "map.json")
        try:
            with open(path, "wb") as out, open(path + ".err", "wb") as err:
                process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        except OSError as e:
            return {"error": str(e)}
        try:
            os.sched_setscheduler(process.pid, os.SCHED_IDLE, os.sched_param(0))
        except (AttributeError, OSError):
            pass  # it merely competes with the run, or has ended already
        return {"process": process, "file": path}

    @staticmethod
    def finish_describe_world(started):
        if started is None or "error" in started:
            return started
        process = started["process"]
        try:
            returncode = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return {"error": "veskari-sim --describe-world did not finish in 60 s"}
        if returncode != 0:
            with open(started["file"] + ".err", "rb") as f:
                return {"error": f.read().decode("utf-8", "replace").strip()[-500:]}
        return {"file": started["file"]}


def serve(config):
    if not set_own_parent_death_signal(config["parent"]):
        return 1
    channel = _protocol_channel()
    err = os.open(os.path.join(config["scratch"], "runner.err"),
                  os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(err, 2)
    os.close(err)
    try:
        runner = Runner(config)
    except CampaignError as e:
        _send(channel, {"status": "error", "error": str(e)})
        return 1
    except BaseException as e:
        _send(channel, {"status": "error", "error": "%s: %s" % (type(e).__name__, e)})
        return 1
    _send(channel, runner.hello())
    status = 0
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            break
        request = json.loads(line.decode("utf-8"))
        if request.get("kind") != "run":
            break
        reply = runner.run(request)
        _send(channel, reply)
        if reply["status"] != "finished":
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
    return serve(json.loads(argv[2]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
