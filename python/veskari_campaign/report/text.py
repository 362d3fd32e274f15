"""The report's table for the terminal: per world and mission and overall,
each algorithm's outcome split, success rate with its interval, medians of
completed flights and the `_tick` mean."""
from .. import outcomes
from . import stats

LEADING = [("world / mission", "l"), ("algorithm", "l"), ("trials", "r"), ("seeds", "r")]
TRAILING = [("failed*", "r"), ("success [95% CI]", "r"), ("SPL iqm", "r"), ("time s", "r"),
            ("path m", "r"), ("tick us", "r")]


def _number(value, digits):
    return "-" if value is None or value != value else "%.*f" % (digits, value)


def _spl_iqm(report, stratum, label):
    e = report.quality.get(stratum, {}).get(label, {}).get("spl_iqm")
    return None if e is None else e.value


def render(report):
    lines = []
    listed = outcomes.shown(report.occurred)
    columns = LEADING + [(o.column, "r") for o in listed] + TRAILING
    cells = [[c for c, _ in columns]]
    for stratum, label, r in report.by_stratum(report.rates):
        success = r["success"]
        interval = "" if success.low is None else " [%.2f, %.2f]" % (success.low, success.high)
        flights = report.flights[stratum][label]
        ticks = report.ticks[stratum][label]
        cells.append([stratum, label, str(success.trials), str(success.seeds)] +
                     [str(r[o.name].events) for o in listed] +
                     [_number(report.failed_fraction.get(stratum, {}).get(label), 2),
                      "%.2f%s" % (success.value, interval),
                      _number(_spl_iqm(report, stratum, label), 2),
                      _number(flights["time"]["median"], 1),
                      _number(flights["length"]["median"], 1),
                      _number(ticks["mean_us"], 0)])
    widths = [max(len(row[i]) for row in cells) for i in range(len(columns))]
    for k, row in enumerate(cells):
        lines.append("  ".join(c.ljust(w) if align == "l" else c.rjust(w)
                               for c, w, (_, align) in zip(row, widths, columns)).rstrip())
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    lines.append("")
    lines.append("failed*: the module's CollisionPercentage, the fraction of trials that failed "
                 "for any reason; error: the algorithm raised, or the description could not be "
                 "flown; SPL iqm: the interquartile mean of SPL over every trial (- where the metrics "
                 "have none); time s and path m: medians of completed trials; tick us: the campaign's "
                 "mean _tick time (- for results files); trials and seeds: distinct ones, the "
                 "interval over seeds")
    if report.distinct.removed:
        lines.append(report.distinct.sentence())
    for a, b, per in report.pairs:
        lines.append("%s vs %s: %s" % (a, b, per[stats.OVERALL].sentence()))
    flown = report.flown.groupby("algorithm").size()
    for label in report.labels:
        r = report.rates[stats.OVERALL].get(label)
        if r is not None:
            success = r["success"]
            copies = int(flown.get(label, 0)) - success.trials
            lines.append("%s: %d of %d %strials completed%s" % (
                label, success.events, success.trials, "distinct " if copies else "",
                " (%d in all)" % (success.trials + copies) if copies else ""))
    return "\n".join(lines)
