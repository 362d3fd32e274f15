"""What the report computes beyond outcomes: flight quality (SPL, clearance,
jerk, energy) per algorithm with intervals, SPL's performance profile, the
probability of improvement in SPL for every compared pair, a breakdown by
difficulty, the latency sweep, and which inputs lack which measures. Only
numbers here; figures.py and the page draw them."""
import json

import numpy

from .. import outcomes
from . import stats
from .load import Note

OVERALL = stats.OVERALL


class Quality:
    """One measure of the flight-quality table."""

    def __init__(self, key, column, name, unit, statistic, trials, digits, fraction=False):
        self.key, self.column, self.name, self.unit = key, column, name, unit
        self.fraction = fraction            # lies in [0, 1]: stats.measure's `unit`
        self.statistic = statistic          # stats.measure's: mean, iqm, median
        self.trials = trials                # "all", "flown" or "completed": which trials count
        self.digits = digits

    @property
    def title(self):
        return "%s%s" % (self.name, ", %s" % self.unit if self.unit else "")


QUALITY = [
    Quality("spl_mean", "spl", "SPL, mean", "", "mean", "all", 2, fraction=True),
    Quality("spl_iqm", "spl", "SPL, IQM", "", "iqm", "all", 2, fraction=True),
    Quality("min_clearance", "min_clearance", "min clearance, IQM", "m", "iqm", "flown", 2),
    Quality("time_near_obstacles", "time_near_obstacles", "time near obstacles, mean", "s", "mean",
            "flown", 2),
    Quality("jerk_integral", "jerk_integral", "jerk ∫|j|²dt, IQM", "m²/s⁵", "iqm", "completed", 1),
    Quality("energy", "energy", "energy, IQM", "J", "iqm", "completed", 0),
]
BY_KEY = {q.key: q for q in QUALITY}
TRIALS_TEXT = {"all": "every trial, a failure scoring 0", "flown": "every flown trial",
               "completed": "completed trials"}
# What a lacking measure means, for the notes.
MISSING = [
    ("spl", "SPL, clearance, jerk and energy", "flight-quality metrics"),
    ("difficulty", "the breakdown by difficulty", "a difficulty description"),
]


def _chosen(trials, quality):
    if quality.trials == "completed":
        return trials[trials["success"]]
    return trials


def quality_table(report, groups):
    """{stratum: {label: {key: stats.Estimate}}} over the distinct trials."""
    table = {}
    for stratum, trials in groups:
        table[stratum] = {}
        for label, t in trials.groupby("algorithm", sort=False):
            table[stratum][label] = {q.key: stats.measure(_chosen(t, q), q.column, q.statistic,
                                                    unit=q.fraction)
                                     for q in QUALITY}
    return table


def profiles(report):
    """{label: SPL's performance profile over every trial} for inputs with SPL."""
    out = {}
    for label, t in report.trials.groupby("algorithm", sort=False):
        if t["spl"].notna().any():
            out[label] = stats.performance_profile(t, "spl")
    return out


def improvements(report, by_label):
    """{(first, second): {stratum: stats.Improvement}} in SPL for the pairs
    the report compares, where both have SPL."""
    out = {}
    for a, b, per in report.pairs:
        ta, tb = by_label[a], by_label[b]
        if not (ta["spl"].notna().any() and tb["spl"].notna().any()):
            continue
        out[(a, b)] = {}
        for stratum in [OVERALL] + report.strata:
            sa, sb = (ta, tb) if stratum == OVERALL else (ta[ta["stratum"] == stratum],
                                                          tb[tb["stratum"] == stratum])
            result = stats.improvement_probability(sa, sb, "spl", a, b)
            result.name = "SPL"
            if result.seeds:
                out[(a, b)][stratum] = result
    return out


class Bin:
    def __init__(self, name, low, high, first):
        self.name, self.low, self.high = name, low, high
        self.first = first                  # the lowest bin includes its low end

    @property
    def text(self):
        return "%s %s%.2f, %.2f]" % (self.name, "[" if self.first else "(", self.low, self.high)


def difficulty_bins(scores):
    """Terciles of the pooled scores, as bins (easy, middle, hard); fewer
    where ties leave a tercile empty."""
    scores = numpy.asarray(scores, float)
    scores = scores[numpy.isfinite(scores)]
    if not len(scores):
        return []
    low, c1, c2, high = numpy.quantile(scores, [0, 1 / 3, 2 / 3, 1])
    bins = [Bin("easy", low, c1, True), Bin("middle", c1, c2, False), Bin("hard", c2, high, False)]
    return [b for b in bins if _in_bin(scores, b).any()]


def _in_bin(scores, b):
    scores = numpy.asarray(scores, float)
    above = scores >= b.low if b.first else scores > b.low
    return above & (scores <= b.high)


def difficulty(report):
    """The bins of `difficulty.score` and, per bin and algorithm, the
    success rate and SPL over the trials in it: {"bins": [Bin], "rows":
    {bin name: {label: {"success": Rate, "spl": Estimate}}}}, or None."""
    trials = report.trials[report.trials["difficulty"].notna()]
    bins = difficulty_bins(trials["difficulty"])
    if not bins:
        return None
    rows = {}
    for b in bins:
        inside = trials[_in_bin(trials["difficulty"], b)]
        rows[b.name] = {}
        for label, t in inside.groupby("algorithm", sort=False):
            rows[b.name][label] = {"success": stats.rates(t, {"success": t["success"]})["success"],
                                   "spl": stats.measure(t, "spl", "mean", unit=True)}
    return {"bins": bins, "rows": rows}


# The latency sweep: campaigns of one algorithm that differ only in latency.

def _sweep_key(source):
    m = source.manifest
    if m is None or not m.algorithm.get("sha256"):
        return None
    card = dict(source.fidelity or {})
    card.pop("latency", None)
    conditions = source.conditions
    return json.dumps([m.algorithm.get("class"), m.algorithm.get("sha256"), conditions["module"],
                       conditions["simulator"], conditions["lockstep"], card,
                       sorted(source.descriptions)], sort_keys=True, default=str)


def latency_sweep(report):
    """[(algorithm, [(seconds, source label, success Rate, SPL Estimate)])]
    for each algorithm run in two or more campaigns that differ only in
    latency, points in order of latency; and a note for points whose
    latency in seconds is unknown."""
    groups = {}
    for s in report.sources:
        key = _sweep_key(s)
        if key is not None:
            groups.setdefault(key, []).append(s)
    lines = []
    for members in groups.values():
        if len({s.latency for s in members}) < 2:
            continue
        points, unknown = [], []
        for s in members:
            rate = report.rates.get(OVERALL, {}).get(s.label, {}).get("success")
            if rate is None:
                continue
            if s.latency_seconds is None:
                unknown.append(s.label)
                continue
            spl = report.quality.get(OVERALL, {}).get(s.label, {}).get("spl_mean")
            points.append((s.latency_seconds, s.label, rate, spl))
        if unknown:
            report.notes.append(Note("Latency sweep: %s left out, the latency it applied is not "
                                     "known in seconds (no latency in its metrics)"
                                     % ", ".join(unknown), severity="info"))
        if len(points) >= 2:
            points.sort(key=lambda p: (p[0], p[1]))
            lines.append((members[0].manifest.algorithm.get("class") or members[0].label, points))
    return lines


# What is missing, and what does not match.

def _grounded(source):
    """No trial flew: every one an error, so no metrics to miss."""
    return not source.measured and bool((source.trials["outcome"] == outcomes.ERROR).all())


def missing_notes(report):
    """Which inputs lack which measures: those figures show the others.
    Where none has them, their sections say so."""
    grounded = [s.label for s in report.sources if _grounded(s)]
    if grounded:
        report.notes.append(Note("%s: every trial ended in an error, none flew: no SPL, clearance, "
                                 "jerk, energy or difficulty to show" % ", ".join(grounded)))
    for column, what, metrics in MISSING:
        lacking = [s.label for s in report.sources
                   if column not in s.measured and s.label not in grounded]
        if lacking and len(lacking) < len(report.sources):
            report.notes.append(Note(
                "%s: not in the metrics of %s (a simulator before %s): those figures show the "
                "other inputs only." % (what[0].upper() + what[1:], ", ".join(lacking), metrics),
                severity="info"))
    for s in report.sources:
        if s.fidelity_cards > 1:
            report.notes.append(Note("%s: its trials carry %d different fidelity cards (simulator, "
                                     "airframe, physics step, controller limits, wind model or "
                                     "latency changed within the campaign)"
                                     % (s.label, s.fidelity_cards)))
        if s.latency.startswith("measured"):
            report.notes.append(Note("%s ran with measured latency (%s): the algorithm's own wall "
                                     "time set its delays, so its results depend on the machine "
                                     "and its load, and a rerun differs" % (s.label, s.latency),
                                     severity="info"))
        if len(s.latency_modes) > 1:
            report.notes.append(Note("%s: its trials ran with different latency modes (%s)"
                                     % (s.label, ", ".join(s.latency_modes))))


def _short(value):
    text = json.dumps(value, sort_keys=True, default=str) if not isinstance(value, str) else value
    return text if len(text) <= 60 else text[:57] + "..."


def fidelity_difference(a, b):
    """The first item in which two sources' fidelity cards differ, latency
    apart, in words; None when they agree or either has none."""
    ca, cb = a.fidelity, b.fidelity
    if ca is None or cb is None:
        return None
    for key in sorted(set(ca) | set(cb)):
        if key != "latency" and ca.get(key) != cb.get(key):
            return "fidelity card, %s: %s vs %s" % (key, _short(ca.get(key)), _short(cb.get(key)))
    return None


def pairing_notes(report, allowed):
    """Compared pairs that differ in latency, or of which only one has a
    fidelity card, are said at the top: once, naming the inputs."""
    latency, unknown = set(), set()
    for i, a in enumerate(report.sources):
        for b in report.sources[i + 1:]:
            if not allowed.get((a.label, b.label), True):
                continue
            if a.latency != b.latency:
                latency.update([a.label, b.label])
            if (a.fidelity is None) != (b.fidelity is None) and not (_grounded(a) or _grounded(b)):
                unknown.add(a.label if a.fidelity is None else b.label)
    if latency:
        report.notes.append(Note(
            "The inputs ran with different compute latency (%s): they are compared, and a "
            "comparison of two latencies measures the latency as much as the algorithms."
            % "; ".join("%s %s" % (s.label, s.latency) for s in report.sources
                        if s.label in latency)))
    if unknown:
        names = [s.label for s in report.sources if s.label in unknown]
        report.notes.append(Note(
            "%s %s no fidelity card (a simulator before them): that %s the same airframe, physics "
            "step, controller limits and wind model as the others is assumed, not known."
            % (", ".join(names), "has" if len(names) == 1 else "have",
               "it flew" if len(names) == 1 else "they flew"), severity="info"))


def no_path(report):
    """{label: (trials without a collision-free path, of them completed)}
    where any: SPL is 0 for them by definition, and a completed one means
    the simulator's search missed a way the algorithm found."""
    out = {}
    t = report.trials[report.trials["path_exists"].map(lambda v: v is False)]
    for label, g in t.groupby("algorithm", sort=False):
        out[label] = (len(g), int(g["success"].sum()))
    return out


def margins(report):
    """The near-obstacle margins (m) the trials' time near obstacles counts under."""
    values = report.trials["near_obstacle_margin"].dropna().unique()
    return sorted(float(v) for v in values)


def compute(report, groups, by_label):
    report.quality = quality_table(report, groups)
    report.no_path = no_path(report)
    report.margins = margins(report)
    report.profiles = profiles(report)
    report.improvements = improvements(report, by_label)
    report.difficulty = difficulty(report)
    report.sweep = latency_sweep(report)
    missing_notes(report)
