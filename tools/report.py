#!/usr/bin/env python3
"""Summarises benchmark results files: one table row per description, and a
chart of the same.

    tools/report.py results/Veskari_*.json --chart results/report.png

Columns: trials run, trials completed, the collision fraction (failed trials
over trials, as the results file has it), the `_tick` runtime (mean over the
trials of each trial's mean, and the spread pooled from the trials' standard
deviations and means), and, where the simulator reported them, the mean
flight time, path length and final distance to the goal and the smallest
clearance to any obstacle.
"""
import argparse
import json
import math
import os
import sys


def number(value):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def mean(values):
    values = [v for v in values if v is not None and not math.isnan(v)]
    return sum(values) / len(values) if values else None


def summarise(description, label):
    results = description.get("Results", [])
    completed = sum(1 for r in results if r.get("MissionStatus") == "Completed")
    trial_means = [number(r.get("AlgorithmRuntimeMean")) for r in results]
    trial_stds = [number(r.get("AlgorithmRuntimeSTD")) for r in results]
    tick_mean = mean(trial_means)
    # Pooled over trials weighted alike: within-trial variance plus the
    # spread of the trial means.
    pooled = [s * s + (m - tick_mean) ** 2 for m, s in zip(trial_means, trial_stds)
              if m is not None and s is not None and tick_mean is not None]
    tick_spread = math.sqrt(sum(pooled) / len(pooled)) if pooled else None

    def metric(key):
        return [number(r["Metrics"].get(key)) if isinstance(r.get("Metrics"), dict) else None
                for r in results]

    clearances = [c for c in metric("closest_clearance") if c is not None]
    settings = description.get("ProceduralGenerationSettings", [])
    seeds = sorted({s.get("Seed") for s in settings})
    collision = description.get("CollisionPercentage")
    return {
        "label": label,
        "world": description.get("WorldName", ""),
        "mission": description.get("MissionName", ""),
        "seeds": ",".join(str(s) for s in seeds) or "-",
        "trials": len(results),
        "completed": completed,
        "collision": number(collision),
        "tick_mean": tick_mean,
        "tick_spread": tick_spread,
        "flight_time": mean(metric("flight_time")),
        "path_length": mean(metric("path_length")),
        "final_distance": mean(metric("final_distance_to_goal")),
        "min_clearance": min(clearances) if clearances else None,
        "flight_times": metric("flight_time"),
        "statuses": [r.get("MissionStatus") for r in results],
    }


def load(paths):
    rows = []
    for n, path in enumerate(paths):
        with open(path) as f:
            text = f.read()
        if not text.strip():
            raise SystemExit("%s: empty (the run that made it did not finish)" % path)
        document = json.loads(text)
        for i, description in enumerate(document.get("Benchmarks", [])):
            label = ("%d.%d" % (n + 1, i + 1)) if len(paths) > 1 else str(i + 1)
            rows.append(summarise(description, label))
    return rows


COLUMNS = [
    ("#", "label", "{}"),
    ("world", "world", "{}"),
    ("mission", "mission", "{}"),
    ("seed", "seeds", "{}"),
    ("trials", "trials", "{}"),
    ("done", "completed", "{}"),
    ("collide", "collision", "{:.2f}"),
    ("tick ms", "tick_mean", "{:.2f}"),
    ("± ms", "tick_spread", "{:.2f}"),
    ("time s", "flight_time", "{:.1f}"),
    ("path m", "path_length", "{:.1f}"),
    ("to goal m", "final_distance", "{:.2f}"),
    ("clear m", "min_clearance", "{:.2f}"),
]


def table(rows):
    cells = [[title for title, _, _ in COLUMNS]]
    for row in rows:
        cells.append([("-" if row[key] is None else fmt.format(row[key])) for _, key, fmt in COLUMNS])
    widths = [max(len(r[i]) for r in cells) for i in range(len(COLUMNS))]
    lines = []
    for k, r in enumerate(cells):
        # Text columns left, numbers right.
        lines.append("  ".join(c.ljust(w) if i < 4 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    total = sum(r["trials"] for r in rows)
    done = sum(r["completed"] for r in rows)
    lines.append("")
    lines.append("%d of %d trials completed" % (done, total))
    return "\n".join(lines)


def chart(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    names = ["%s\n%s\nseed %s" % (r["world"], r["mission"], r["seeds"]) for r in rows]
    x = list(range(len(rows)))
    fig, axes = plt.subplots(3, 1, sharex=True, figsize=(max(8.0, 1.15 * len(rows) + 3), 10))

    ax = axes[0]
    done = [r["completed"] for r in rows]
    failed = [r["trials"] - r["completed"] for r in rows]
    ax.bar(x, done, width=0.6, color="#3a7d44", label="completed")
    ax.bar(x, failed, width=0.6, bottom=done, color="#c0392b", label="failed")
    ax.set_title("Trial outcomes")
    ax.set_ylabel("trials")
    ax.set_ylim(0, max([r["trials"] for r in rows] + [1]) * 1.25)
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax.legend(loc="upper right", ncol=2, fontsize=9)

    ax = axes[1]
    means = [r["tick_mean"] or 0.0 for r in rows]
    spreads = [r["tick_spread"] or 0.0 for r in rows]
    low = [min(m, s) for m, s in zip(means, spreads)]  # runtimes are never negative
    ax.bar(x, means, width=0.6, yerr=[low, spreads], capsize=5, color="#2e6f9e")
    ax.set_title("_tick runtime, mean and spread")
    ax.set_ylabel("milliseconds")

    ax = axes[2]
    for i, r in enumerate(rows):
        for t, status in zip(r["flight_times"], r["statuses"]):
            if t is not None:
                ax.plot(i, t, "o", color="#3a7d44" if status == "Completed" else "#c0392b",
                        markersize=7, alpha=0.7)
    ax.set_title("Flight time per trial (green completed, red failed)")
    ax.set_ylabel("seconds")
    ax.set_xlim(-0.6, len(rows) - 0.4)
    ax.set_xticks(x)
    ax.set_xticklabels(names, fontsize=9)

    for ax in axes:
        ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+", help="Veskari_*.json results files")
    parser.add_argument("--chart", help="PNG to write (default: beside the first file)")
    parser.add_argument("--no-chart", action="store_true")
    args = parser.parse_args(argv)

    rows = load(args.files)
    if not rows:
        print("no descriptions in %s" % ", ".join(args.files))
        return 0
    print(table(rows))
    if not args.no_chart:
        path = args.chart or os.path.splitext(args.files[0])[0] + ".png"
        chart(rows, path)
        print("chart: %s" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
