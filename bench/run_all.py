#!/usr/bin/env python3
"""Runs every benchmark of the module against veskari-bench-server and prints
one table.

    /usr/bin/python3 bench/run_all.py [--build-dir DIR] [--quick]

Every comparison runs its contenders side by side in one process run,
interleaved round by round (the order rotates each round), and reports the
median and p99 of the per-call times over all rounds, plus ratios paired
round by round (the median over rounds of the per-round ratio), so that load
from other processes hits all contenders alike. The figures are printed, never
judged by an exit status.

Contenders:
  C++ blocking   veskari-bench-blocking-client: write(), then recv() on the
                 calling thread (a separate process driven over a pipe; it
                 times itself, so the pipe is outside its figures)
  veskari        the module under test
  pure Python    msgpack-rpc over a blocking socket (bench/pyclient.py)
"""

import argparse
import gc
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))

import build_tree  # noqa: E402
import placement  # noqa: E402
from pyclient import PurePythonClient  # noqa: E402

now = time.perf_counter_ns


# ---------------------------------------------------------------- statistics

def percentile(values, fraction):
    return float(numpy.percentile(values, 100 * fraction)) if len(values) else float("nan")


def median(values):
    return percentile(values, 0.5)


class Series:
    """Per-call samples (ns) and per-round figures of one contender."""

    def __init__(self, name):
        self.name = name
        self.samples = []
        self.round_medians = []
        self.round_rates = []

    def add_round(self, samples, batch_ns):
        self.samples.extend(samples)
        self.round_medians.append(median(samples))
        self.round_rates.append(len(samples) / (batch_ns / 1e9))

    def p50(self):
        return median(self.samples)

    def p99(self):
        return percentile(self.samples, 0.99)

    def rate(self):
        return median(self.round_rates)


def paired(numerators, denominators):
    return median([a / b for a, b in zip(numerators, denominators)])


# ---------------------------------------------------------------- processes

class BenchServer:
    def __init__(self, build_dir):
        exe = os.path.join(build_dir, "bench", "veskari-bench-server")
        self.proc = subprocess.Popen([exe], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("veskari-bench-server did not start")
        self.port = int(line[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class BlockingCppClient:
    def __init__(self, build_dir, port):
        exe = os.path.join(build_dir, "bench", "veskari-bench-blocking-client")
        self.proc = subprocess.Popen([exe, "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def batch(self, procedure, count):
        """Per-call samples (ns) of `count` calls, and the time of `count` other
        calls timed only as a whole."""
        self.proc.stdin.write("%s %d\n" % (procedure, count))
        self.proc.stdin.flush()
        numbers = [int(x) for x in self.proc.stdout.readline().split()]
        return numbers[1:], numbers[0]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


def timed_batch(call, count):
    """`count` calls timed as a whole (for calls/s), then `count` calls timed
    one by one (for latency): reading the clock costs about as much as a
    small call's decoding on some virtual machines."""
    start = now()
    for _ in range(count):
        call()
    elapsed = now() - start
    samples = []
    append = samples.append
    for _ in range(count):
        t0 = now()
        call()
        append(now() - t0)
    return samples, elapsed


def clock_cost():
    count = 100000
    start = now()
    for _ in range(count):
        now()
    return (now() - start) / count


def context_switches():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


# ---------------------------------------------------------------- benchmarks

def compare_calls(title, contenders, rounds, per_round, warmup_rounds=3):
    """contenders: list of (name, batch(count) -> (samples, elapsed_ns), counts_switches)."""
    series = {name: Series(name) for name, _, _ in contenders}
    switches = {name: [0, 0] for name, _, _ in contenders}
    for r in range(warmup_rounds + rounds):
        shift = r % len(contenders)
        for name, batch, counts_switches in contenders[shift:] + contenders[:shift]:
            before = context_switches()
            samples, elapsed = batch(per_round)
            if r >= warmup_rounds:
                series[name].add_round(samples, elapsed)
                if counts_switches:
                    switches[name][0] += context_switches() - before
                    switches[name][1] += 2 * per_round
    result = {"title": title, "series": series, "switches": {}}
    for name, (count, calls) in switches.items():
        if calls:
            result["switches"][name] = count / calls
    return result


def bench_remote_calls(env, rounds, per_round):
    cpp, vehicle, mission, py = env["cpp"], env["vehicle"], env["mission"], env["py"]
    reference = env["veskari"].VelocityControllerReference()
    reference.vx, reference.vy, reference.vz, reference.yaw = 1.0, 2.0, 3.0, 0.5

    def py_state():
        return py.call("get_drone_state")

    def py_reference():
        return py.call("set_reference_velocity", 1.0, 2.0, 3.0, 0.5)

    def py_info():
        return py.call("get_mission_info")

    def apply():
        vehicle.apply_controller_reference(reference)

    cases = [
        ("get_state()", "get_drone_state", vehicle.get_state, py_state),
        ("apply_controller_reference()", "set_reference_velocity", apply, py_reference),
        ("get_mission_info()", "get_mission_info", mission.get_mission_info, py_info),
    ]
    results = []
    for title, procedure, ours, theirs in cases:
        results.append(compare_calls(title, [
            ("C++ blocking", lambda n, p=procedure: cpp.batch(p, n), False),
            ("veskari", lambda n, f=ours: timed_batch(f, n), True),
            ("pure Python", lambda n, f=theirs: timed_batch(f, n), True),
        ], rounds, per_round))
    return results


def bench_image(env, rounds, per_round):
    cpp, vehicle, py, veskari = env["cpp"], env["vehicle"], env["py"], env["veskari"]
    try:
        memoryview(veskari.ImageResult())
        buffered = True
    except TypeError:
        buffered = False

    def ours():
        image = vehicle.get_image("front")
        if buffered:
            return numpy.frombuffer(image, dtype=numpy.uint8)
        return numpy.array(image.data, dtype=numpy.uint8)

    def theirs():
        return numpy.frombuffer(py.call("get_image", "front")[2], dtype=numpy.uint8)

    pixels = ours()
    assert pixels.size == 640 * 480 * 3 and numpy.array_equal(pixels, theirs())
    result = compare_calls("get_image() 640x480x3 to numpy" + ("" if buffered else " (via .data list)"), [
        ("C++ blocking", lambda n: cpp.batch("get_image", n), False),
        ("veskari", lambda n: timed_batch(ours, n), True),
        ("pure Python", lambda n: timed_batch(theirs, n), True),
    ], rounds if buffered else 3, per_round if buffered else 1, warmup_rounds=2 if buffered else 0)
    return result


def bench_tick(env, rounds, ticks):
    """Per-tick cost of a run whose _tick does nothing, beside a plain Python
    loop that calls the same method with the same two arguments.

    The run's ticks are timed by the server: for every tick it sees the gap
    from its get_mission_info reply to the next get_mission_state request
    (receive, decode, dispatch into _tick, encode, send), and the gap from its
    get_mission_state reply to the next get_mission_info request (receive,
    decode, encode, send, no dispatch). Their difference, paired tick by tick,
    is what the dispatch adds to the native loop."""
    veskari, py, port = env["veskari"], env["py"], env["port"]

    class Idle(veskari.BenchmarkingInterface):
        def _init(self):
            pass

        def _tick(self, vehicle, mission_info):
            pass

        def _cleanup(self):
            pass

    interface = Idle("127.0.0.1", port)
    description = veskari.BenchmarkingDescription()
    description.world_name = "BenchWorld"
    description.mission_name = "BenchMission"
    description.trials = 1
    interface.add_benchmarking_description(description)
    py.call("bench_set_ticks", ticks)

    vehicle = env["vehicle"]
    info = env["mission"].get_mission_info()
    tick = interface._tick

    dispatch, loop, run_tick, inner = [], [], [], []
    with tempfile.TemporaryDirectory() as directory:
        for r in range(rounds + 1):
            # The run prints its progress lines on the process's stdout.
            sys.stdout.flush()
            saved = os.dup(1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            py.call("bench_take_gaps")
            try:
                start = now()
                interface.run(os.path.join(directory, str(r)))
                elapsed = now() - start
            finally:
                os.dup2(saved, 1)
                os.close(saved)
                os.close(devnull)
            after_info, after_state = py.call("bench_take_gaps")

            start = now()
            for _ in range(ticks):
                tick(vehicle, info)
            plain = (now() - start) / ticks

            if r == 0 or len(after_info) != ticks or len(after_state) != ticks:
                continue  # warm-up, or a run that did not tick as asked
            extra = median([a - b for a, b in zip(after_info, after_state)])
            dispatch.append(extra)
            loop.append(plain)
            run_tick.append(elapsed / ticks)
            inner.append(extra - plain)
    del interface
    return {"dispatch": dispatch, "loop": loop, "run_tick": run_tick, "above_loop": inner}


def vm_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bench_memory(env, calls):
    vehicle = env["vehicle"]
    get_state = vehicle.get_state
    for _ in range(20000):
        get_state()
    gc.collect()
    before = vm_rss_kib()
    start = now()
    for _ in range(calls):
        get_state()
    elapsed = now() - start
    gc.collect()
    after = vm_rss_kib()
    return {"calls": calls, "before": before, "after": after, "seconds": elapsed / 1e9}


# ---------------------------------------------------------------- report

def us(ns):
    return "%.2f" % (ns / 1000.0)


def print_table(rows):
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(rows[0]))]
    for index, row in enumerate(rows):
        print("| " + " | ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)) + " |")
        if index == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=build_tree.build_dir())
    parser.add_argument("--rounds", type=int, default=60, help="rounds per remote-call comparison")
    parser.add_argument("--calls", type=int, default=200, help="calls per contender per round")
    parser.add_argument("--image-rounds", type=int, default=30)
    parser.add_argument("--tick-rounds", type=int, default=15)
    parser.add_argument("--ticks", type=int, default=2000, help="ticks per run")
    parser.add_argument("--memory-calls", type=int, default=10 ** 6)
    parser.add_argument("--quick", action="store_true", help="few rounds, 10^5 memory calls")
    placement.add_argument(parser)
    args = parser.parse_args()
    print(placement.apply(args), flush=True)
    if args.quick:
        args.rounds, args.calls, args.image_rounds, args.tick_rounds, args.ticks = 15, 100, 8, 5, 500
        args.memory_calls = min(args.memory_calls, 10 ** 5)

    build_dir = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build_dir, "python"))
    import veskari

    server = BenchServer(build_dir)
    cpp = BlockingCppClient(build_dir, server.port)
    py = PurePythonClient("127.0.0.1", server.port)
    client = veskari.Client("127.0.0.1", server.port)
    env = {
        "veskari": veskari, "port": server.port, "cpp": cpp, "py": py, "client": client,
        "vehicle": client.get_vehicle(),
        "mission": client.load_world("BenchWorld").load_mission("BenchMission"),
    }
    try:
        calls = bench_remote_calls(env, args.rounds, args.calls)
        image = bench_image(env, args.image_rounds, 5)
        tick = bench_tick(env, args.tick_rounds, args.ticks)
        memory = bench_memory(env, args.memory_calls)
    finally:
        del env
        client = None
        py.close()
        cpp.stop()
        server.stop()

    print("veskari benchmarks: %s, %d cores, loopback, module from %s" % (
        os.uname().machine, os.cpu_count(), os.path.join(build_dir, "python")))
    print("one clock read costs %.0f ns here (included in every per-call sample, twice)" % clock_cost())
    print("remote calls: %d rounds x %d calls per contender; image: %d rounds x 5; "
          "_tick: %d runs x %d ticks" % (args.rounds, args.calls, args.image_rounds, args.tick_rounds, args.ticks))
    print()
    rows = [("benchmark", "contender", "p50 us", "p99 us", "calls/s", "ctx sw/call",
             "paired p50 vs C++", "paired calls/s vs Python")]
    for result in calls + [image]:
        s = result["series"]
        cpp_s, ours, theirs = s["C++ blocking"], s["veskari"], s["pure Python"]
        for series in (cpp_s, ours, theirs):
            switches = result["switches"].get(series.name)
            rows.append((result["title"], series.name, us(series.p50()), us(series.p99()),
                         "%.0f" % series.rate(),
                         "-" if switches is None else "%.2f" % switches,
                         "%.2fx" % paired(series.round_medians, cpp_s.round_medians),
                         "%.2fx" % paired(series.round_rates, theirs.round_rates)))
    print_table(rows)
    print()

    rows = [("_tick dispatch", "median over runs", "p99 over runs")]
    rows.append(("run: tick cost above the native loop (server-timed), us",
                 us(median(tick["dispatch"])), us(percentile(tick["dispatch"], 0.99))))
    rows.append(("plain Python loop calling _tick(vehicle, info), us",
                 us(median(tick["loop"])), us(percentile(tick["loop"], 0.99))))
    rows.append(("dispatch above the plain loop (paired per run), us",
                 us(median(tick["above_loop"])), us(percentile(tick["above_loop"], 0.99))))
    rows.append(("whole run, mean wall time per tick (2 remote calls + dispatch), us",
                 us(median(tick["run_tick"])), us(percentile(tick["run_tick"], 0.99))))
    print_table(rows)
    print()

    growth = memory["after"] - memory["before"]
    print("memory: VmRSS %d KiB before, %d KiB after %d get_state() calls (%.1f s): growth %d KiB" % (
        memory["before"], memory["after"], memory["calls"], memory["seconds"], growth))
    print()

    state, image_s = calls[0]["series"], image["series"]
    print("targets:")
    checks = [
        ("get_state() p50 <= 1.5x C++ blocking client (paired)",
         paired(state["veskari"].round_medians, state["C++ blocking"].round_medians), 1.5, "le"),
        ("get_state() calls/s >= pure Python client (paired)",
         paired(state["veskari"].round_rates, state["pure Python"].round_rates), 1.0, "ge"),
        ("_tick dispatch above plain loop <= 3 us",
         median(tick["above_loop"]) / 1000.0, 3.0, "le"),
        ("640x480x3 picture to numpy <= 1.5x pure Python (paired)",
         paired(image_s["veskari"].round_medians, image_s["pure Python"].round_medians), 1.5, "le"),
        ("memory growth over %d calls < 1024 KiB" % memory["calls"], growth, 1024, "lt"),
    ]
    for text, value, bound, how in checks:
        ok = {"le": value <= bound, "ge": value >= bound, "lt": value < bound}[how]
        print("  %-58s %10.2f  %s" % (text, value, "met" if ok else "NOT met"))


if __name__ == "__main__":
    main()
