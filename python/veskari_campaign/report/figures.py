"""The report's figures, drawn with matplotlib's Agg canvas (no display, no
global pyplot state) and returned as PNG bytes."""
import io
import math

import numpy
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.collections import PatchCollection
from matplotlib.lines import Line2D
from matplotlib.patches import Circle, Rectangle

from ..outcomes import BY_NAME, COMPLETED, UNKNOWN

DPI = 90


def algorithm_colours(labels):
    palette = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
               "#7f7f7f", "#bcbd22", "#17becf"]
    return {label: palette[i % len(palette)] for i, label in enumerate(labels)}


def _png(fig):
    FigureCanvasAgg(fig)
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=DPI, metadata={"Software": None})
    return buffer.getvalue()


def _offsets(count, width=0.7):
    if count == 1:
        return [0.0]
    step = width / count
    return [-width / 2 + step * (i + 0.5) for i in range(count)]


def _interval_panels(rows, labels, panels, point, columns, share_x, wspace, xlabel=None):
    """rows: [(stratum, {label: {key: estimate}})], the overall row first;
    panels: [(key, title, whether the scale is 0 to 1)]; point(estimate):
    (value, low, high), low and high None without an interval, or None for
    nothing to draw. One panel per key (`columns` to a row), one line per
    stratum, one marker with its interval per algorithm."""
    colours = algorithm_colours(labels)
    offsets = _offsets(len(labels))
    across = min(columns, len(panels))
    down = int(math.ceil(len(panels) / across))
    panel = 0.75 + 0.32 * len(rows) * max(2, len(labels))
    legend = 0.68 + 0.22 * math.ceil(len(labels) / 4)
    height = panel * down + legend
    fig = Figure(figsize=(4.1 * across + 1.5, height))
    grid = fig.subplots(down, across, sharey=True, sharex=share_x, squeeze=False)
    y = numpy.arange(len(rows))[::-1].astype(float)
    for ax, (key, title, unit) in zip(grid.ravel(), panels):
        for j, label in enumerate(labels):
            for yi, (_, by_label) in zip(y, rows):
                drawn = point(by_label.get(label, {}).get(key))
                if drawn is None:
                    continue
                value, low, high = drawn
                yy = yi - offsets[j]
                if low is not None:
                    ax.plot([low, high], [yy, yy], color=colours[label], lw=2.2,
                            solid_capstyle="butt")
                ax.plot([value], [yy], "o", color=colours[label], ms=6.5, mec="white")
        if unit:
            ax.set_xlim(-0.03, 1.03)
        ax.set_title(title, fontsize=11)
        ax.grid(axis="x", alpha=0.3)
        for yi in y[:-1]:
            ax.axhline(yi - 0.5, color="#dddddd", lw=0.8)
    for ax in grid.ravel()[len(panels):]:
        ax.set_axis_off()
    for row in grid:
        row[0].set_yticks(y)
        row[0].set_yticklabels([stratum for stratum, _ in rows], fontsize=9)
    if xlabel:
        for ax in grid.ravel()[:len(panels)]:
            ax.xaxis.set_tick_params(labelbottom=True)
        for ax in grid[-1]:
            ax.set_xlabel(xlabel)
    handles = [Line2D([], [], color=colours[l], marker="o", lw=2.2, label=l) for l in labels]
    fig.legend(handles=handles, loc="lower center", ncol=min(len(labels), 4), frameon=False,
               fontsize=9)
    fig.subplots_adjust(left=0.2 if across > 2 else 0.3, right=0.98, top=1 - 0.4 / height,
                        bottom=legend / height, wspace=wspace, hspace=0.75 / panel)
    return _png(fig)


def rates_figure(rows, labels, measures, columns=3):
    """rows: [(stratum, {label: {measure: Rate}})], the overall row first.
    One panel per measure (`columns` to a row), one line per stratum, one
    marker with its 95 % interval per algorithm."""
    return _interval_panels(
        rows, labels, [(measure, title, True) for measure, title in measures],
        lambda rate: None if rate is None or not rate.trials else (rate.value, rate.low, rate.high),
        columns, share_x=True, wspace=0.08, xlabel="fraction of trials")


def comparison_figure(rows):
    """rows: [(text, Paired)]: the difference in success rate with its
    interval, zero marked."""
    height = 1.3 + 0.36 * len(rows)
    fig = Figure(figsize=(9.5, height))
    ax = fig.subplots()
    y = numpy.arange(len(rows))[::-1]
    for yi, (_, pair) in zip(y, rows):
        colour = "#2e7d32" if pair.p_value < 0.05 else "#555555"
        if pair.low is not None:
            ax.plot([pair.low, pair.high], [yi, yi], color=colour, lw=2.4, solid_capstyle="butt")
        ax.plot([pair.difference], [yi], "o", color=colour, ms=6.5)
    ax.axvline(0, color="black", lw=1)
    ax.set_xlim(-1.05, 1.05)
    ax.set_yticks(y)
    ax.set_yticklabels([text for text, _ in rows], fontsize=9)
    ax.set_xlabel("difference in success rate (first minus second), 95 % interval over seeds")
    ax.grid(axis="x", alpha=0.3)
    fig.subplots_adjust(left=0.42, right=0.97, top=1 - 0.25 / height, bottom=0.75 / height)
    return _png(fig)


def _boxes(ax, groups, labels, colours, strata):
    """groups: {(stratum, label): values}; horizontal boxes, strata top down."""
    offsets = _offsets(len(labels))
    width = 0.7 / len(labels) * 0.8
    for i, stratum in enumerate(strata):
        base = len(strata) - 1 - i
        for j, label in enumerate(labels):
            values = [v for v in groups.get((stratum, label), []) if v is not None and not math.isnan(v)]
            if not values:
                continue
            position = base - offsets[j]
            box = ax.boxplot([values], positions=[position], vert=False, widths=width,
                             patch_artist=True, showfliers=False, manage_ticks=False)
            for part in box["boxes"]:
                part.set(facecolor=colours[label], alpha=0.35, edgecolor=colours[label])
            for key in ("whiskers", "caps", "medians"):
                for part in box[key]:
                    part.set(color=colours[label])
            jitter = numpy.linspace(-width / 3, width / 3, len(values)) if len(values) > 1 else [0]
            ax.plot(values, position + numpy.asarray(jitter), ".", color=colours[label], ms=3.5,
                    alpha=0.8)
    ax.set_yticks(range(len(strata)))
    ax.set_yticklabels(list(reversed(strata)), fontsize=9)
    ax.set_ylim(-0.6, len(strata) - 0.4)
    ax.grid(axis="x", alpha=0.3)
    for k in range(len(strata) - 1):
        ax.axhline(k + 0.5, color="#dddddd", lw=0.8)


def flights_figure(trials, labels, strata):
    """Time to goal and path length of completed trials."""
    colours = algorithm_colours(labels)
    completed = trials[trials["success"]]
    height = 1.5 + 0.45 * len(strata) * max(1.5, len(labels) * 0.8)
    fig = Figure(figsize=(11, height))
    axes = fig.subplots(1, 2, sharey=True)
    for ax, column, title, unit in ((axes[0], "flight_time", "Time to goal", "seconds"),
                                    (axes[1], "path_length", "Path length", "metres")):
        groups = {key: list(g[column]) for key, g in completed.groupby(["stratum", "algorithm"])}
        _boxes(ax, groups, labels, colours, strata)
        ax.set_title(title + " (completed trials)", fontsize=11)
        ax.set_xlabel(unit)
    handles = [Line2D([], [], color=colours[l], lw=6, alpha=0.5, label=l) for l in labels]
    fig.legend(handles=handles, loc="lower center", ncol=min(len(labels), 4), frameon=False, fontsize=9)
    fig.subplots_adjust(left=0.2, right=0.98, top=1 - 0.4 / height,
                        bottom=(0.68 + 0.22 * math.ceil(len(labels) / 4)) / height, wspace=0.06)
    return _png(fig)


def ticks_figure(trials, labels, has_ticks):
    """Per trial: the campaign's mean `_tick` time in microseconds, and the
    module's own mean over whole-millisecond samples beside it."""
    height = 1.6 + 0.5 * len(labels)
    fig = Figure(figsize=(11, height))
    axes = fig.subplots(1, 2)
    ax = axes[0]
    # One box per algorithm: the algorithms stand in the place of strata.
    timed = {(l, None): list(g["tick_mean_us"].dropna()) for l, g in trials.groupby("algorithm")
             if has_ticks.get(l)}
    if any(timed.values()):
        _boxes(ax, timed, [None], {None: "#1f77b4"}, labels)
        values = [v for vs in timed.values() for v in vs if v > 0]
        if values and max(values) / min(values) > 30:
            ax.set_xscale("log")
        ax.set_title("_tick time per trial, mean\n(campaign's own timing, microseconds)", fontsize=10)
        ax.set_xlabel("microseconds")
    else:
        ax.text(0.5, 0.5, "no microsecond figures:\nonly campaigns measure them", ha="center",
                va="center", transform=ax.transAxes, color="#555555")
        ax.set_axis_off()
    ax = axes[1]
    module = {(l, None): list(g["module_mean_ms"].dropna()) for l, g in trials.groupby("algorithm")}
    _boxes(ax, module, [None], {None: "#7f7f7f"}, labels)
    values = [v for vs in module.values() for v in vs]
    if values and max(values) < 0.5:
        # The module's samples are whole milliseconds: ticks under 1 ms read 0.
        ax.set_xlim(-0.05, 1.0)
        ax.text(0.5, 0.06, "every trial reads 0: its ticks took under 1 ms", transform=ax.transAxes,
                ha="center", fontsize=9, color="#555555")
    ax.set_title("module's AlgorithmRuntimeMean per trial\n(whole-millisecond samples)", fontsize=10)
    ax.set_xlabel("milliseconds")
    fig.subplots_adjust(left=0.16, right=0.98, top=1 - 0.55 / height, bottom=0.6 / height, wspace=0.35)
    return _png(fig)


def _draw_world(ax, world):
    """Bounds and obstacles of a simulator.WorldMap."""
    if world.bounds:
        (x0, y0), (x1, y1) = world.bounds
        ax.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, ec="#999999", lw=1, ls="--"))
    # One collection per kind: adding hundreds of patches one by one costs
    # seconds per map in matplotlib's limit updates.
    shapes = {False: [], True: []}
    for o in world.obstacles:
        if o.shape == "cylinder":
            shape = Circle(o.centre, o.radius)
        else:
            (cx, cy), (sx, sy) = o.centre, o.size
            shape = Rectangle((cx - sx / 2, cy - sy / 2), sx, sy)
        shapes[o.procedural].append(shape)
    for procedural, patches in shapes.items():
        if patches:
            ax.add_collection(PatchCollection(
                patches, facecolor="#8a8a8a" if procedural else "#c8c8c8",
                edgecolor="#5a5a5a" if procedural else "#9a9a9a", linewidth=0.6, zorder=2))


def _view(points, bounds, margin=6.0):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    x0, x1, y0, y1 = min(xs) - margin, max(xs) + margin, min(ys) - margin, max(ys) + margin
    if bounds:
        lo, hi = bounds
        x0, x1 = max(x0, lo[0] - 1), min(x1, hi[0] + 1)
        y0, y1 = max(y0, lo[1] - 1), min(y1, hi[1] + 1)
    # Not too thin a strip: a straight mission would give a line.
    if y1 - y0 < 0.35 * (x1 - x0):
        mid, half = (y0 + y1) / 2, 0.175 * (x1 - x0)
        y0, y1 = mid - half, mid + half
    if x1 - x0 < 0.35 * (y1 - y0):
        mid, half = (x0 + x1) / 2, 0.175 * (y1 - y0)
        x0, x1 = mid - half, mid + half
    return x0, x1, y0, y1


def _map_panel(ax, label, trials, world, mission, view):
    """One algorithm's flights over the world, titled with its outcomes."""
    if world:
        _draw_world(ax, world)
    for path, outcome in zip(trials["path"], trials["outcome"]):
        if path is None or not len(path):
            continue
        xy = numpy.asarray([p[1:3] for p in path], dtype=float)
        colour = BY_NAME.get(outcome, BY_NAME[UNKNOWN]).colour
        ax.plot(xy[:, 0], xy[:, 1], color=colour, lw=1.6, alpha=0.85, zorder=4)
        if outcome != COMPLETED:
            ax.plot(xy[-1, 0], xy[-1, 1], "X", color=colour, ms=9, mec="white", mew=0.8, zorder=5)
    if mission:
        sx, sy = mission.start
        gx, gy = mission.goal
        ax.plot(sx, sy, "^", color="black", ms=9, zorder=6)
        ax.plot(gx, gy, "*", color="black", ms=13, zorder=6)
        ax.add_patch(Circle((gx, gy), mission.goal_tolerance, fill=False, ec="black", lw=1,
                            zorder=6))
    done = int(trials["success"].sum())
    counts = trials["outcome"].value_counts()
    failed = ", ".join("%d %s" % (n, o.replace("_", " ")) for o, n in counts.items()
                       if o != COMPLETED)
    ax.set_title("%s: %d of %d completed%s" % (label, done, len(trials),
                                              " (%s)" % failed if failed else ""), fontsize=10)
    x0, x1, y0, y1 = view
    ax.set_xlim(x0, x1)
    ax.set_ylim(y0, y1)
    ax.set_aspect("equal")
    ax.tick_params(labelsize=8)
    ax.set_xlabel("x (m, east)", fontsize=8)
    if not world:
        ax.text(0.5, 0.02, "world geometry not available", transform=ax.transAxes, ha="center",
                fontsize=8, color="#777777")


def _map_legend(fig, legend):
    handles = [Line2D([], [], color=o.colour, lw=2.5, label=o.name.replace("_", " "))
               for o in legend]
    handles += [Line2D([], [], color="black", marker="^", ls="", label="start"),
                Line2D([], [], color="black", marker="*", ms=11, ls="", label="goal"),
                Rectangle((0, 0), 1, 1, fc="#c8c8c8", ec="#9a9a9a", label="world obstacle"),
                Rectangle((0, 0), 1, 1, fc="#8a8a8a", ec="#5a5a5a", label="procedural obstacle")]
    fig.legend(handles=handles, loc="lower center", ncol=5, frameon=False, fontsize=8)


def map_figure(title, panels, world, legend):
    """One panel per algorithm: the world (a simulator.WorldMap, or None)
    from above with every trial's flown path coloured by its outcome.
    panels: [(label, trials frame)]; legend: the outcomes it lists."""
    columns = min(3, len(panels))
    rows = int(math.ceil(len(panels) / columns))
    mission = world.missions.get(panels[0][1]["mission"].iloc[0]) if world else None
    points = [list(mission.start), list(mission.goal)] if mission else []
    for _, trials in panels:
        for path in trials["path"]:
            if path is not None and len(path):
                points += [list(p[1:3]) for p in path]
    view = _view(points or [[0, 0]], world.bounds if world else None)
    x0, x1, y0, y1 = view
    aspect = (y1 - y0) / max(x1 - x0, 1e-6)
    width = 5.2 if columns > 1 else 7.5
    fig = Figure(figsize=(width * columns, width * aspect * rows + 1.3 + 0.6 * (rows - 1)))
    axes = fig.subplots(rows, columns, squeeze=False).ravel()
    for ax, (label, trials) in zip(axes, panels):
        _map_panel(ax, label, trials, world, mission, view)
    for ax in axes[len(panels):]:
        ax.set_axis_off()
    axes[0].set_ylabel("y (m, north)", fontsize=8)
    _map_legend(fig, legend)
    fig.suptitle(title, fontsize=12)
    height = fig.get_figheight()
    # A row's x label and the next row's titles need about 0.8 inch between
    # the rows, however flat the panels are.
    fig.subplots_adjust(left=0.06 if columns > 1 else 0.09, right=0.99, top=1 - 0.55 / height,
                        bottom=1.0 / height, wspace=0.12,
                        hspace=max(0.3, 0.8 / max(width * aspect, 1e-6)))
    return _png(fig)


def quality_figure(rows, labels, measures_shown, columns=3):
    """rows: [(stratum, {label: {key: stats.Estimate}})], the overall row
    first; measures_shown: [(key, title)]. One panel per measure, one line
    per stratum, one marker with its 95 % interval per algorithm; each
    panel's own scale (SPL from 0 to 1)."""
    return _interval_panels(
        rows, labels, [(key, title, key.startswith("spl")) for key, title in measures_shown],
        lambda e: None if e is None or e.value is None else (e.value, e.low, e.high),
        columns, share_x=False, wspace=0.12)


def profile_figure(profiles, labels, iqms):
    """Performance profiles: for each algorithm the fraction of trials with
    SPL >= tau against tau, its pointwise 95 % band shaded; the legend
    gives each one's IQM of SPL."""
    colours = algorithm_colours(labels)
    fig = Figure(figsize=(8.5, 4.6))
    ax = fig.subplots()
    for label in labels:
        frame = profiles.get(label)
        if frame is None:
            continue
        e = iqms.get(label)
        text = label if e is None or e.value is None else "%s (IQM %.2f%s)" % (
            label, e.value, "" if e.low is None else " [%.2f, %.2f]" % (e.low, e.high))
        ax.fill_between(frame["tau"], frame["low"], frame["high"], color=colours[label],
                        alpha=0.18, lw=0, step="post")
        ax.step(frame["tau"], frame["value"], where="post", color=colours[label], lw=2, label=text)
    ax.set_xlim(0, 1)
    ax.set_ylim(-0.02, 1.02)
    ax.set_xlabel("τ (SPL threshold)")
    ax.set_ylabel("fraction of trials with SPL ≥ τ")
    ax.grid(alpha=0.3)
    ax.legend(loc="lower left", fontsize=9, frameon=True)
    fig.subplots_adjust(left=0.1, right=0.97, top=0.95, bottom=0.13)
    return _png(fig)


def _category_lines(ax, categories, series, colours, labels, value_of, numeric=None):
    """One line per algorithm over categories (or numeric x), each point
    with its interval."""
    count = len(labels)
    for j, label in enumerate(labels):
        points = series.get(label, [])
        xs, ys, lows, highs = [], [], [], []
        for x, estimate in points:
            value, low, high = value_of(estimate)
            if value is None:
                continue
            xs.append(x if numeric else categories.index(x) + (j - (count - 1) / 2) * 0.06)
            ys.append(value)
            lows.append(value if low is None else low)
            highs.append(value if high is None else high)
        if not xs:
            continue
        ys, lows, highs = numpy.asarray(ys), numpy.asarray(lows), numpy.asarray(highs)
        ax.errorbar(xs, ys, yerr=[ys - lows, highs - ys], color=colours[label], marker="o",
                    lw=1.8, capsize=3, label=label)
    if not numeric:
        ax.set_xticks(range(len(categories)))
        ax.set_xticklabels(categories, fontsize=9)
        ax.set_xlim(-0.5, len(categories) - 0.5)
    ax.set_ylim(-0.03, 1.03)
    ax.grid(alpha=0.3)


def _rate_parts(rate):
    return (None, None, None) if rate is None or not rate.trials else (rate.value, rate.low, rate.high)


def _estimate_parts(e):
    return (None, None, None) if e is None or e.value is None else (e.value, e.low, e.high)


def difficulty_figure(bins, rows, labels):
    """Success rate and mean SPL per difficulty tercile, one line per
    algorithm, each point with its 95 % interval."""
    colours = algorithm_colours(labels)
    categories = [b.text for b in bins]
    fig = Figure(figsize=(11, 4.2))
    axes = fig.subplots(1, 2)
    for ax, key, parts, title in ((axes[0], "success", _rate_parts, "Success rate"),
                                  (axes[1], "spl", _estimate_parts, "SPL, mean")):
        series = {label: [(b.text, rows[b.name].get(label, {}).get(key)) for b in bins]
                  for label in labels}
        _category_lines(ax, categories, series, colours, labels, parts)
        ax.set_title(title + " by difficulty tercile", fontsize=11)
        ax.set_xlabel("difficulty score (easy to hard)")
    axes[0].legend(loc="lower left", fontsize=9)
    fig.subplots_adjust(left=0.06, right=0.98, top=0.9, bottom=0.16, wspace=0.15)
    return _png(fig)


def latency_figure(lines):
    """lines: [(algorithm, [(seconds, label, success Rate, SPL Estimate)])]:
    success and mean SPL against the latency applied, one line per
    algorithm."""
    names = [name for name, _ in lines]
    colours = algorithm_colours(names)
    fig = Figure(figsize=(11, 4.2))
    axes = fig.subplots(1, 2)
    for ax, index, parts, title in ((axes[0], 2, _rate_parts, "Success rate"),
                                    (axes[1], 3, _estimate_parts, "SPL, mean")):
        series = {name: [(p[0], p[index]) for p in points] for name, points in lines}
        _category_lines(ax, None, series, colours, names, parts, numeric=True)
        ax.set_title(title + " against latency", fontsize=11)
        ax.set_xlabel("latency applied, seconds (mean)")
    axes[0].legend(loc="lower left", fontsize=9)
    fig.subplots_adjust(left=0.06, right=0.98, top=0.9, bottom=0.14, wspace=0.15)
    return _png(fig)
