"""A program that the durability and Ctrl-C tests run in a child process, so
that it can be killed, interrupted, limited or given its own mounts.

    python3 child.py '{"module_dir": ..., "action": "run", ...}'

Configuration (JSON, one argument):
    module_dir     where the built module is
    action         "run": a benchmark run into "out"; "get_state": one call
    host, port     the simulator
    out            the output directory of the run
    descriptions   [[world, mission, [[location, radius, seed], ...], trials], ...]
    algorithm      "position": flies to the goal with position set-points;
                   "idle": does nothing
    remove_out_at  the idle algorithm removes "out" at the start of this trial
    fsize          RLIMIT_FSIZE in bytes for this process
    warm_up        get_state: one call first, so that the connection is made,
                   then "connected", and a line of standard input before the call
    again          after Ctrl-C: get_state once more on the same connection
    fresh_port     after Ctrl-C: a working simulator that a fresh Client calls

It prints, flushed, one line per event the parent waits for: "calling" right
before the call (or the run), the run's own progress lines, then
"interrupted AT AFTER" (monotonic clock; seconds the call had lasted) when
Ctrl-C ended it, "same client works", "fresh client works", "error TYPE: MESSAGE" for another
failure, and "file NAME trials N" for each results file left in "out".
Exceptions still end the program with Python's own traceback.
"""
import atexit
import glob
import json
import os
import resource
import shutil
import sys
import time


def child_command(config):
    """The command that runs this program with `config`."""
    return [sys.executable, os.path.abspath(__file__), json.dumps(config)]


def report_files(out):
    for path in sorted(glob.glob(os.path.join(out, "Veskari_*.json"))):
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        trials = sum(len(d["Results"]) for d in document["Benchmarks"])
        print("file %s trials %d" % (os.path.basename(path), trials), flush=True)
    for path in sorted(glob.glob(os.path.join(out, ".*"))):
        print("leftover %s" % os.path.basename(path), flush=True)


def algorithm_class(veskari, config):
    class Algorithm(veskari.BenchmarkingInterface):
        trial = 0

        def _init(self):
            if self.trial == config.get("remove_out_at"):
                shutil.rmtree(config["out"])
            self.trial += 1

        def _tick(self, vehicle, mission_info):
            if config.get("algorithm") == "position":
                goal = mission_info.end_position.reshape(3)
                reference = veskari.PositionControllerReference()
                reference.x, reference.y, reference.z = (float(v) for v in goal)
                reference.yaw = mission_info.goal_heading
                vehicle.apply_controller_reference(reference)

        def _cleanup(self):
            pass

    return Algorithm


def main():
    config = json.loads(sys.argv[1])
    sys.path.insert(0, config["module_dir"])
    import veskari

    if "fsize" in config:
        resource.setrlimit(resource.RLIMIT_FSIZE, (config["fsize"], config["fsize"]))
    host = config.get("host", "127.0.0.1")
    start = time.monotonic()
    try:
        if config["action"] == "get_state":
            client = veskari.Client(host, config["port"])
            vehicle = client.get_vehicle()
            if config.get("warm_up"):
                client.get_available_worlds()
                print("connected", flush=True)
                sys.stdin.readline()  # the parent's word that the simulator is stopped or gone
            print("calling", flush=True)
            start = time.monotonic()
            vehicle.get_state()
        else:
            interface = algorithm_class(veskari, config)(host, config["port"])
            for world, mission, entries, trials in config["descriptions"]:
                d = veskari.BenchmarkingDescription()
                d.world_name, d.mission_name, d.trials = world, mission, trials
                items = []
                for location, radius, seed in entries:
                    item = veskari.ProceduralGenerationDescription()
                    item.procedural_location, item.radius, item.seed = location, radius, seed
                    items.append(item)
                d.procedural_descriptions = items
                interface.add_benchmarking_description(d)
            print("calling", flush=True)
            interface.run(config["out"])
    except KeyboardInterrupt:
        now = time.monotonic()
        print("interrupted %.6f %.6f" % (now, now - start), flush=True)
        if "out" in config:
            report_files(config["out"])
        if config.get("again"):
            vehicle.get_state()
            print("same client works", flush=True)
        if "fresh_port" in config:
            veskari.Client(host, config["fresh_port"]).get_available_worlds()
            print("fresh client works", flush=True)
        # The handles of a dead or never-started simulator would each wait
        # out cancel_task's time-out when they are released at exit; the
        # traceback is printed by then.
        atexit.register(os._exit, 130)
        raise
    except Exception as error:
        print("error %s: %s" % (type(error).__name__, error), flush=True)
        if "out" in config and os.path.isdir(config["out"]):
            report_files(config["out"])
        raise


if __name__ == "__main__":
    main()
