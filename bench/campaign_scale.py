#!/usr/bin/env python3
"""What a campaign costs as it grows: the same trivial description many
times over. Prints figures; judges nothing.

    /usr/bin/python3 bench/campaign_scale.py [--sizes 20,2000,20000] [--workers 2]
                                             [--build-dir DIR] [--keep DIR]

Workload: the world bench/worlds/blink.json (its mission ends at the first
step: the goal lies within its tolerance of the start) with an algorithm
that does nothing in `_tick`, one trial per description, N seeds of one
empty procedural location, lockstep 0.02 s. What is left is the campaign's
own cost.

Figures, per size N:
  wall            the driver process, from its start to its exit
  startup         driver start -> the first description's `run` begins
                  (imports, input checks, Dask, runners and simulators)
  per desc        (wall - startup) / N: what one description costs the
                  campaign, its flight included, the books kept and the
                  outputs written at the end. With this mission the
                  driver's books (three files written and synced per
                  description) are the bottleneck, not the workers
  worker gap      per worker slot, (last `run` end - first `run` start - the
                  sum of its `run` times), summed over the slots, over
                  (N - slots): Dask dispatch, the request to the runner, a
                  fresh algorithm instance, the reply
  run/desc        the module's `run` of one description, mean
  drain           the last `run`'s end -> the driver's exit: the replies
                  still waiting for the books, then results.json,
                  trials.csv and the manifest
  driver peak     the driver's peak resident memory (its local workers are
                  threads in it; the runners and simulators are not counted)
  report          at the largest size: `veskari_campaign report` of the
                  folder, wall and peak memory
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import veskari

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WORLDS = os.path.join(HERE, "worlds")


class Hold(veskari.BenchmarkingInterface):
    """Does nothing: the mission ends on its own."""

    def _init(self):
        pass

    def _cleanup(self):
        pass

    def _tick(self, vehicle, mission_info):
        pass


# Run in a child: its own peak memory is the driver's.
DRIVER = """
import json, resource, sys, time
started = time.monotonic()
from veskari_campaign import run_campaign
if __name__ == "__main__":
    result = run_campaign(sys.argv[1], sys.argv[2], sys.argv[3], workers=int(sys.argv[4]),
                          worlds=sys.argv[5], progress=False)
    print(json.dumps({"started": started, "ended": time.monotonic(), "exit": result.exit_status,
                      "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""

REPORT = """
import json, resource, sys, time
started = time.monotonic()
from veskari_campaign.report import build_report
build_report([sys.argv[1]], sys.argv[2])
print(json.dumps({"seconds": time.monotonic() - started,
                  "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def environment(build_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(REPO, "python"),
                                         os.path.join(build_dir, "python")] +
                                        ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env["VESKARI_SIM"] = os.path.join(build_dir, "sim", "veskari-sim")
    return env


def child(script, args, env, cwd):
    done = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args], env=env, cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=6 * 3600)
    if done.returncode != 0:
        raise SystemExit("failed (%d): %s" % (done.returncode, done.stderr.strip()[-2000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure(n, workers, env, scratch):
    from veskari_campaign.folder import CampaignFolder
    descriptions = os.path.join(scratch, "d%d.json" % n)
    with open(descriptions, "w") as f:
        json.dump({"missions": [{"world_name": "blink", "mission_name": "hop",
                                 "procedural_locations": [{"procedural_location": "nothing",
                                                           "radius": 1}]}],
                   "seeds": {"from": 1, "to": n}, "trials": 1}, f)
    out = os.path.join(scratch, "out%d" % n)
    driver = child(DRIVER, ["%s:Hold" % os.path.abspath(__file__), descriptions, out, workers,
                            WORLDS], env, scratch)
    assert driver["exit"] == 0, driver
    slots = {}
    for record in CampaignFolder(out).read_records()[0].values():
        slots.setdefault(record.worker, []).append(record)
    runs = sum(r.run_seconds for rs in slots.values() for r in rs)
    gaps = sum(max(r.run_window[1] for r in rs) - min(r.run_window[0] for r in rs)
               - sum(r.run_seconds for r in rs) for rs in slots.values())
    first = min(r.run_window[0] for rs in slots.values() for r in rs)
    last = max(r.run_window[1] for rs in slots.values() for r in rs)
    wall, startup = driver["ended"] - driver["started"], first - driver["started"]
    return out, {"n": n, "wall": wall, "startup": startup, "per": (wall - startup) / n,
                 "gap": gaps / max(1, n - len(slots)), "run": runs / n,
                 "drain": driver["ended"] - last, "peak_mb": driver["peak_kb"] / 1024.0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="20,2000,20000")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--build-dir", default=None)
    parser.add_argument("--keep", default=None, help="leave the campaign folders here")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(REPO, "tools"))
    sys.path.insert(0, os.path.join(REPO, "python"))
    import build_tree
    build_dir = os.path.abspath(args.build_dir) if args.build_dir else build_tree.build_dir()
    env = environment(build_dir)
    sizes = [int(s) for s in args.sizes.split(",")]
    scratch = args.keep or tempfile.mkdtemp(prefix="veskari-campaign-scale-")
    os.makedirs(scratch, exist_ok=True)
    rows, out = [], None
    try:
        for n in sizes:
            started = time.monotonic()
            out, row = measure(n, args.workers, env, scratch)
            rows.append(row)
            print("N=%d done in %.0f s" % (n, time.monotonic() - started), file=sys.stderr)
        report = child(REPORT, [out, os.path.join(scratch, "report")], env, scratch)
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    base = rows[0]
    print("%d local workers, trivial algorithm, world blink (mission ends at once), lockstep 0.02"
          % args.workers)
    print("| descriptions | wall s | startup s | per desc ms | vs %d | worker gap ms | vs %d | "
          "run/desc ms | drain s | driver peak MB |" % (base["n"], base["n"]))
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %d | %.1f | %.2f | %.1f | %.2fx | %.1f | %.2fx | %.1f | %.1f | %.0f |"
              % (r["n"], r["wall"], r["startup"], 1000 * r["per"], r["per"] / base["per"],
                 1000 * r["gap"], r["gap"] / base["gap"], 1000 * r["run"], r["drain"],
                 r["peak_mb"]))
    print("report of %d descriptions: %.1f s, peak %.0f MB"
          % (rows[-1]["n"], report["seconds"], report["peak_kb"] / 1024.0))


if __name__ == "__main__":
    main()
