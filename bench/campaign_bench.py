#!/usr/bin/env python3
"""What a campaign costs and gains, against the same descriptions run
sequentially in one process. Prints figures; judges nothing.

    /usr/bin/python3 bench/campaign_bench.py [--build-dir DIR] [--trials N] [--rounds R]

Workload: examples/campaign.json (18 descriptions: three worlds x six seeds)
with the example obstacle-avoidance algorithm, lockstep 0.02 s.

Contenders, run in turn in each round (the order rotates):
  sequential  one process: one simulator, one algorithm instance, all
              descriptions added, one `run` (what a user without campaigns
              does)
  1 worker    run_campaign(workers=1)
  2 workers   run_campaign(workers=2)

Figures:
  wall            whole time: for a campaign, the run_campaign call from
                  start to return (input checks, Dask, runners, simulators,
                  outputs written); for the sequential run, simulator start
                  to results file
  vs sequential   wall / the same round's sequential wall
  startup         run_campaign called -> first description's `run` begins
  overhead/desc   steady-state cost per description, 1 worker: (last `run`
                  end - first `run` start - sum of the `run` times) / (N - 1),
                  i.e. what the worker slot spends per description outside
                  the module's `run`: Dask dispatch, the request to the
                  runner, a fresh algorithm instance and its connection, the
                  results file read back, the reply, the tick statistics
  per desc, all   (wall - sum of `run` times) / N: the same with startup and
                  shutdown spread over the descriptions
  _tick mean      over every tick of every trial, in microseconds, timed the
                  same way in all contenders (around the algorithm's own
                  `_tick`, veskari_campaign.runner.TickTimer)
"""
import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
import build_tree  # noqa: E402


def sequential(descriptions, sim, algorithm_class, out):
    from veskari_campaign.runner import TickTimer
    from veskari_campaign.veskari_module import build_description
    started = time.perf_counter()
    process = subprocess.Popen([sim, "--port", "0", "--lockstep", "0.02"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(process.stdout.readline().rsplit(":", 1)[1])
        instance = algorithm_class("127.0.0.1", port)
        timer = TickTimer()
        timer.attach(instance)
        for d in descriptions:
            instance.add_benchmarking_description(build_description(d))
        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)       # the module's console lines
        try:
            instance.run(out)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        del instance
    finally:
        process.terminate()
        process.wait()
        process.stdout.close()
    wall = time.perf_counter() - started
    ticks = [t for trial in timer.trials for t in trial]
    return {"wall": wall, "tick_mean_us": sum(ticks) / len(ticks) / 1000.0}


def campaign(descriptions, sim, workers, out):
    from veskari_campaign import run_campaign
    started = time.perf_counter()
    result = run_campaign("%s:AvoidObstacles" % os.path.join(REPO, "examples", "avoid_obstacles.py"),
                          descriptions, out, workers=workers, simulator=sim, progress=False,
                          stream=io.StringIO())
    wall = time.perf_counter() - started
    if not result.ok:
        raise SystemExit("campaign with %d workers failed: %s" % (workers, result.failed or result.refused))
    from veskari_campaign.folder import CampaignFolder
    records = list(CampaignFolder(out).read_records()[0].values())
    runs = sum(r.run_seconds for r in records)
    first = min(r.run_window[0] for r in records)
    last = max(r.run_window[1] for r in records)
    count = sum(t.count for r in records for t in r.ticks)
    total_us = sum(t.count * t.mean_us for r in records for t in r.ticks if t.count)
    n = len(records)
    return {"wall": wall, "startup": first - started,
            "overhead": (last - first - runs) / (n - 1) if workers == 1 and n > 1 else None,
            "per_desc_all": (wall * workers - runs) / n,
            "tick_mean_us": total_us / count}


def setup(build):
    sys.path.insert(0, os.path.join(build, "python"))
    sys.path.insert(0, os.path.join(REPO, "python"))
    sys.path.insert(0, os.path.join(REPO, "examples"))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(build, "python"), os.path.join(REPO, "python")] +
        ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else []))


def one(args):
    """One contender in this fresh process; prints its figures as JSON."""
    setup(args.build_dir)
    from veskari_campaign.descriptions import load_descriptions
    sim = os.path.join(args.build_dir, "sim", "veskari-sim")
    descriptions, _ = load_descriptions(os.path.join(REPO, "examples", "campaign.json"))
    for d in descriptions:
        d["trials"] = args.trials
    if args.one == 0:
        import avoid_obstacles
        figures = sequential(descriptions, sim, avoid_obstacles.AvoidObstacles, args.out)
    else:
        figures = campaign(descriptions, sim, args.one, args.out)
    figures["descriptions"] = len(descriptions)
    print(json.dumps(figures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=build_tree.build_dir())
    parser.add_argument("--trials", type=int, default=2, help="trials per description (default 2)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.one is not None:
        return one(args)

    # Each contender in a process of its own: Dask threads left over from a
    # campaign must not share the interpreter with the sequential run.
    contenders = [("sequential", 0), ("1 worker", 1), ("2 workers", 2)]
    rows = {name: [] for name, _ in contenders}
    work = tempfile.mkdtemp(prefix="veskari-campaign-bench-")
    try:
        for r in range(args.rounds):
            order = contenders[r % 3:] + contenders[:r % 3]
            for name, workers in order:
                out = os.path.join(work, "%d-%d" % (r, workers))
                os.makedirs(out)
                if workers:
                    os.rmdir(out)
                done = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--build-dir", args.build_dir,
                     "--trials", str(args.trials), "--one", str(workers), "--out", out],
                    stdout=subprocess.PIPE, check=True, text=True)
                figures = json.loads(done.stdout.strip().splitlines()[-1])
                rows[name].append(figures)
                print("round %d %-10s wall %.2f s" % (r + 1, name, figures["wall"]), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(values):
        values = sorted(v for v in values if v is not None)
        return values[len(values) // 2] if values else None

    seq = rows["sequential"]
    print("\n%d descriptions x %d trials, %d round(s), %d cores, load average %.1f at the end"
          % (seq[0]["descriptions"], args.trials, args.rounds, os.cpu_count(), os.getloadavg()[0]))
    print("| Contender | wall s | vs sequential | startup s | overhead/desc ms | per desc, all ms "
          "| `_tick` mean us | vs sequential |")
    print("|---|---|---|---|---|---|---|---|")
    for name, _ in contenders:
        figures = rows[name]
        wall_ratio = median([f["wall"] / s["wall"] for f, s in zip(figures, seq)])
        tick_ratio = median([f["tick_mean_us"] / s["tick_mean_us"] for f, s in zip(figures, seq)])

        def cell(key, scale=1.0, fmt="%.2f"):
            value = median([f.get(key) for f in figures])
            return fmt % (value * scale) if value is not None else "-"
        print("| %s | %s | %.2fx | %s | %s | %s | %s | %.2fx |" % (
            name, cell("wall"), wall_ratio, cell("startup"), cell("overhead", 1000, "%.1f"),
            cell("per_desc_all", 1000, "%.0f"), cell("tick_mean_us", 1, "%.0f"), tick_ratio))


if __name__ == "__main__":
    main()
