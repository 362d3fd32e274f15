"""From inputs to the report folder: load, compare, compute, draw, write."""
import datetime
import json
import os
import re

import pandas

from .. import locate, outcomes, simulator as sim
from .._util import write_atomic
from ..errors import CampaignError
from . import figures, measures, page, stats, text
from .load import Note, load_map, load_sources

OVERALL = stats.OVERALL
# Measures with an interval: the success rate, then every outcome.
MEASURES = ["success"] + outcomes.NAMES
# Continuous measures compared on the seeds both algorithms completed.
SHIFTED = [("flight_time", "time to goal", "s"), ("path_length", "path length", "m")]
FILES_LIST = ".report-files"


class ReportError(Exception):
    """Nothing to report, or the report cannot be written."""


class Report:
    """Everything the page, the text table and the CSV files show."""

    def __init__(self, inputs, notes):
        self.inputs = inputs
        self.notes = notes
        self.sources = []
        self.labels = []
        self.strata = []
        self.trials = None            # the distinct trials: what every statistic counts
        self.flown = None             # every trial as flown (maps, `_tick` times)
        self.distinct = None          # stats.Distinct: the copies counted once
        self.rates = {}
        self.failed_fraction = {}
        self.pairs = []
        self.shifts = []              # (first, second, stratum, {column: stats.Shift})
        self.flights = {}
        self.ticks = {}
        self.maps = []
        self.maps_total = 0
        self.figures = {}
        self.command = None
        self.generated = None
        self.occurred = set()         # the outcomes some trial ended with
        self.quality = {}             # {stratum: {label: {measure key: stats.Estimate}}}
        self.profiles = {}            # {label: SPL's performance profile}
        self.improvements = {}        # {(first, second): {stratum: stats.Improvement}} in SPL
        self.difficulty = None        # measures.difficulty's bins and rows
        self.sweep = []               # measures.latency_sweep's lines
        self.failures = {}            # {map key: [failed trial: where and why it ended]}
        self.no_path = {}             # {label: (trials with no path, of them completed)}
        self.margins = []             # near-obstacle margins, m

    def by_stratum(self, table):
        """(stratum, label, entry) of a {stratum: {label: entry}} table: the
        overall row first, then each world and mission, algorithms in input
        order, skipping those without an entry."""
        for stratum in [OVERALL] + self.strata:
            for label in self.labels:
                entry = table.get(stratum, {}).get(label)
                if entry is not None:
                    yield stratum, label, entry


def _common_keys(report):
    sources = report.sources
    if len(sources) < 2:
        return None
    keys = [set(s.descriptions) for s in sources]
    common = set.intersection(*keys)
    differ = [s for s, k in zip(sources, keys) if k != common]
    if not common:
        report.notes.append(Note("The inputs share no description (same world, mission and "
                                 "procedural content): each algorithm is shown on its own "
                                 "descriptions and nothing is compared."))
        return None
    if differ:
        extra = "; ".join("%s %d" % (s.label, len(set(s.descriptions) - common)) for s in differ)
        report.notes.append(Note("The inputs did not all run the same descriptions: every figure "
                                 "uses only the %d descriptions that all of them finished (left out: "
                                 "%s)." % (len(common), extra)))
    return common


def _condition_mismatch(a, b):
    ca, cb = a.conditions, b.conditions
    names = {"module": "veskari module", "simulator": "simulator", "lockstep": "lockstep step"}
    for key in ("module", "simulator", "lockstep"):
        if ca[key] is not None and cb[key] is not None and ca[key] != cb[key]:
            return "%s %s vs %s" % (names[key], ca[key], cb[key])
    return measures.fidelity_difference(a, b)


def _mismatch_notes(report):
    """Pairs whose runs used different builds or settings are not compared."""
    allowed = {}
    for i, a in enumerate(report.sources):
        for b in report.sources[i + 1:]:
            reason = _condition_mismatch(a, b)
            allowed[(a.label, b.label)] = reason is None
            if reason:
                report.notes.append(Note("%s and %s ran with different builds or settings (%s): "
                                         "each is shown, but they are not compared with each other."
                                         % (a.label, b.label, reason)))
    measures.pairing_notes(report, allowed)
    unknown = [s.label for s in report.sources if s.kind != "campaign"]
    if len(report.sources) > 1 and unknown:
        report.notes.append(Note("Results files do not record the module and simulator versions "
                                 "(%s): comparisons with them assume the same builds."
                                 % ", ".join(unknown), severity="info"))
    return allowed


def _events(trials):
    out = {"success": trials["success"]}
    for o in outcomes.NAMES:
        out[o] = trials["outcome"] == o
    return out


def _failed_fraction(sources, keys):
    """The module's CollisionPercentage, over descriptions weighted by their
    trials: the failed fraction, as the module computes it."""
    out = {}
    for s in sources:
        for key, d in s.descriptions.items():
            if keys is not None and key not in keys:
                continue
            for value, planned in d["failed_fraction"]:
                for stratum in ("%s / %s" % (d["world"], d["mission"]), OVERALL):
                    total = out.setdefault(stratum, {}).setdefault(s.label, [0.0, 0])
                    total[0] += value * planned
                    total[1] += planned
    return {stratum: {label: (v / n if n else None) for label, (v, n) in by.items()}
            for stratum, by in out.items()}


def compute(report, max_maps, simulator=None):
    keys = _common_keys(report)
    allowed = _mismatch_notes(report)
    frames = []
    for s in report.sources:
        t = s.trials if keys is None else s.trials[s.trials["key"].isin(keys)]
        frames.append(t)
    report.flown = pandas.concat(frames, ignore_index=True)
    # The seed is the unit: a trial flown again bit for bit is no new draw.
    report.distinct = stats.distinct_trials(report.flown)
    report.trials = report.distinct.trials
    report.labels = [s.label for s in report.sources]
    report.strata = list(dict.fromkeys(report.trials["stratum"]))
    report.occurred = set(report.trials["outcome"])
    groups = [(OVERALL, report.trials)] + [(st, report.trials[report.trials["stratum"] == st])
                                           for st in report.strata]
    report.rates = {}
    for stratum, trials in groups:
        report.rates[stratum] = {}
        for label, t in trials.groupby("algorithm", sort=False):
            report.rates[stratum][label] = stats.rates(t, _events(t))
    report.failed_fraction = _failed_fraction(report.sources, keys)
    by_label = dict(tuple(report.trials.groupby("algorithm", sort=False)))
    for i, a in enumerate(report.labels):
        for b in report.labels[i + 1:]:
            if not allowed.get((a, b), True) or a not in by_label or b not in by_label:
                continue
            ta, tb = by_label[a], by_label[b]
            per = {OVERALL: stats.paired(ta, tb, a, b)}
            for st in report.strata:
                sa, sb = ta[ta["stratum"] == st], tb[tb["stratum"] == st]
                if len(sa) and len(sb):
                    per[st] = stats.paired(sa, sb, a, b)
            if per[OVERALL].seeds:
                report.pairs.append((a, b, per))
                for st in [OVERALL] + report.strata:
                    sa, sb = (ta, tb) if st == OVERALL else (ta[ta["stratum"] == st],
                                                              tb[tb["stratum"] == st])
                    shifts = {c: stats.paired_shift(sa, sb, c, a, b) for c, _, _ in SHIFTED}
                    if any(x.seeds for x in shifts.values()):
                        report.shifts.append((a, b, st, shifts))
    flown = [(OVERALL, report.flown)] + [(st, report.flown[report.flown["stratum"] == st])
                                         for st in report.strata]
    for (stratum, trials), (_, every) in zip(groups, flown):
        report.flights[stratum] = {}
        report.ticks[stratum] = {}
        for label, t in trials.groupby("algorithm", sort=False):
            done = t[t["success"]]
            report.flights[stratum][label] = {"time": stats.spread(done["flight_time"]),
                                              "length": stats.spread(done["path_length"])}
        # Timing is no draw of the world: every flown trial's ticks count.
        for label, t in every.groupby("algorithm", sort=False):
            report.ticks[stratum][label] = stats.tick_summary(t)
    measures.compute(report, groups, by_label)
    _choose_maps(report, max_maps, simulator)


def _choose_maps(report, max_maps, simulator):
    """Seeds where the algorithms' outcomes differ first, then seeds with a
    failure, then the rest; drawn in that order (the failure gallery), in
    the order of the descriptions within each."""
    flown = report.flown
    # Grouped once for all seeds: one group per seed is minutes at 20,000.
    shares = flown.groupby(["key", "algorithm"], sort=False)["success"].mean()
    differ = (shares.groupby(level="key", sort=False).nunique() > 1).to_dict()
    failed = (~flown.groupby("key", sort=False)["success"].all()).to_dict()
    ranked = [(0 if differ[key] else 1 if failed[key] else 2, position, key)
              for position, key in enumerate(pandas.unique(flown["key"]))]
    report.maps_total = len(ranked)
    chosen = sorted(ranked)[:max(0, max_maps)]
    report.maps = [key for _, _, key in chosen]
    report.failures = {key: _failures(report.flown[report.flown["key"] == key], report.labels)
                       for key in report.maps}
    report.map_geometry = {}
    sim_error = []
    for key in report.maps:
        geometry = None
        for s in report.sources:
            if key in s.map_files:
                geometry = load_map(s.map_files[key])
                if geometry:
                    break
        if geometry is None and not sim_error:
            geometry = _describe(key, simulator, sim_error)
        report.map_geometry[key] = sim.world_map(geometry)
    if sim_error:
        report.notes.append(Note("Maps without world geometry: %s" % sim_error[0], severity="info"))


def _failures(trials, labels):
    """Each failed trial of one seed: who, which trial, why it ended and
    where (its last point, the distance left to the goal)."""
    out = []
    failed = trials[~trials["success"]]
    order = {label: i for i, label in enumerate(labels)}
    for _, t in sorted(failed.iterrows(), key=lambda r: (order.get(r[1]["algorithm"], 0),
                                                           r[1]["trial"])):
        # The flown path as load.thinned keeps it: [t, x, y, z] rows, or None.
        path = t["path"]
        last = [float(v) for v in path[-1][:4]] if path is not None and len(path) and \
            len(path[-1]) >= 4 else None
        out.append({"label": t["algorithm"], "trial": int(t["trial"]),
                    "why": t["error"] if t["outcome"] == outcomes.ERROR and t["error"] else
                    outcomes.BY_NAME[t["outcome"]].text if t["outcome"] in outcomes.BY_NAME
                    else str(t["outcome"]),
                    "time": last[0] if last else None, "where": last[1:4] if last else None,
                    "to_goal": None if t["final_distance"] != t["final_distance"]
                    else float(t["final_distance"]),
                    "clearance": None if t["min_clearance"] != t["min_clearance"]
                    else float(t["min_clearance"])})
    return out


def _describe(key, simulator, errors):
    """The world's geometry from the simulator itself, for inputs that did
    not store it (results files, campaigns run before maps were stored)."""
    world, _, procedural = json.loads(key)
    try:
        return sim.describe_world(locate.find_simulator(simulator), world, procedural)
    except CampaignError as e:
        errors.append(str(e))
        return None


def _slug(text):
    return re.sub(r"[^A-Za-z0-9_-]+", "-", text).strip("-")[:60] or "map"


def draw(report):
    """{file name: PNG bytes} in page order."""
    out = {}
    rows = [(stratum, report.rates[stratum]) for stratum in [OVERALL] + report.strata]
    out["rates.png"] = figures.rates_figure(rows, report.labels, plotted(report))
    if report.pairs:
        pair_rows = []
        for a, b, per in report.pairs:
            for stratum in [OVERALL] + report.strata:
                if stratum in per and per[stratum].seeds:
                    pair_rows.append(("%s − %s: %s" % (a, b, stratum), per[stratum]))
        out["comparison.png"] = figures.comparison_figure(pair_rows)
    shown = quality_shown(report)
    if shown:
        out["quality.png"] = figures.quality_figure(
            [(stratum, report.quality[stratum]) for stratum in [OVERALL] + report.strata],
            report.labels, [(q.key, q.title) for q in shown])
    if report.profiles:
        iqms = {label: e["spl_iqm"] for label, e in report.quality[OVERALL].items()}
        out["profile.png"] = figures.profile_figure(report.profiles, report.labels, iqms)
    if report.difficulty:
        out["difficulty.png"] = figures.difficulty_figure(report.difficulty["bins"],
                                                          report.difficulty["rows"], report.labels)
    if report.sweep:
        out["latency.png"] = figures.latency_figure(report.sweep)
    if report.trials["success"].any():
        out["flights.png"] = figures.flights_figure(report.trials, report.labels, report.strata)
    has_ticks = {s.label: s.has_ticks for s in report.sources}
    out["ticks.png"] = figures.ticks_figure(report.flown, report.labels, has_ticks)
    report.map_files = []
    for n, key in enumerate(report.maps, 1):
        t = report.flown[report.flown["key"] == key]
        first = t.iloc[0]
        title = "%s / %s, %s" % (first["world"], first["mission"], first["seeds"])
        panels = [(label, g) for label, g in t.groupby("algorithm", sort=False)]
        panels.sort(key=lambda p: report.labels.index(p[0]))
        name = "map-%02d-%s.png" % (n, _slug("%s-%s-%s" % (first["world"], first["mission"],
                                                           first["seeds"].replace(" ", "-"))))
        out[name] = figures.map_figure(title, panels, report.map_geometry.get(key),
                                       outcomes.shown(report.occurred))
        report.map_files.append((name, title))
    return out


def quality_shown(report):
    """The flight-quality measures some trial has."""
    return [q for q in measures.QUALITY
            if any(e[q.key].value is not None for e in report.quality.get(OVERALL, {}).values())]


def plotted(report):
    """The rates figure's panels: success (completed), then every outcome
    a failure can be, those that no trial ended with only when always
    listed (cancelled and unknown appear when they occurred)."""
    return [("success", "Completed (success rate)")] + [
        (o.name, o.text[0].upper() + o.text[1:] + " rate")
        for o in outcomes.shown(report.occurred) if o.name != outcomes.COMPLETED]


def _statistics_tables(report):
    rows = []
    for stratum in [OVERALL] + report.strata:
        for label, by_measure in report.rates.get(stratum, {}).items():
            for measure in MEASURES:
                r = by_measure[measure]
                rows.append({"algorithm": label, "stratum": stratum, "measure": measure + " rate",
                             "value": r.value, "ci_low": r.low, "ci_high": r.high,
                             "events": r.events, "trials": r.trials, "seeds": r.seeds,
                             "effective_trials": r.effective})
    for stratum in [OVERALL] + report.strata:
        for label, by_key in report.quality.get(stratum, {}).items():
            for q in measures.QUALITY:
                e = by_key[q.key]
                if e.value is not None:
                    rows.append({"algorithm": label, "stratum": stratum,
                                 "measure": "%s (%s)" % (q.title, measures.TRIALS_TEXT[q.trials]),
                                 "value": e.value, "ci_low": e.low, "ci_high": e.high,
                                 "trials": e.trials, "seeds": e.seeds})
    if report.difficulty:
        for b in report.difficulty["bins"]:
            for label, by_key in report.difficulty["rows"][b.name].items():
                r, e = by_key["success"], by_key["spl"]
                rows.append({"algorithm": label, "stratum": "difficulty " + b.text,
                             "measure": "success rate", "value": r.value, "ci_low": r.low,
                             "ci_high": r.high, "events": r.events, "trials": r.trials,
                             "seeds": r.seeds, "effective_trials": r.effective})
                if e.value is not None:
                    rows.append({"algorithm": label, "stratum": "difficulty " + b.text,
                                 "measure": "SPL, mean", "value": e.value, "ci_low": e.low,
                                 "ci_high": e.high, "trials": e.trials, "seeds": e.seeds})
    comparisons = []
    for a, b, per in report.pairs:
        for stratum, p in per.items():
            comparisons.append({"first": a, "second": b, "stratum": stratum,
                                "measure": "success rate difference", "seeds": p.seeds,
                                "estimate": p.difference, "ci_low": p.low, "ci_high": p.high,
                                "first_better_seeds": p.wins_first,
                                "second_better_seeds": p.wins_second, "tied_seeds": p.ties,
                                "sign_test_p": p.p_value, "meaning": p.sentence()})
    for a, b, stratum, shifts in report.shifts:
        for column, name, unit in SHIFTED:
            x = shifts[column]
            comparisons.append({"first": a, "second": b, "stratum": stratum,
                                "measure": "%s shift, %s, on seeds both completed" % (name, unit),
                                "seeds": x.seeds, "estimate": x.estimate, "ci_low": x.low,
                                "ci_high": x.high})
    for (a, b), per in report.improvements.items():
        for stratum, x in per.items():
            comparisons.append({"first": a, "second": b, "stratum": stratum,
                                "measure": "P(first better in SPL)", "seeds": x.seeds,
                                "estimate": x.value, "ci_low": x.low, "ci_high": x.high,
                                "first_better_seeds": None, "second_better_seeds": None,
                                "tied_seeds": None, "pairings": x.pairings, "wins": x.wins,
                                "losses": x.losses, "ties": x.ties, "meaning": x.sentence()})
    return _counts(pandas.DataFrame(rows)), _counts(pandas.DataFrame(comparisons))


COUNTS = ("events", "trials", "seeds", "first_better_seeds", "second_better_seeds", "tied_seeds",
          "pairings", "wins", "losses", "ties")


def _counts(frame):
    # Whole numbers stay whole in the CSV where other rows leave the cell empty.
    for column in COUNTS:
        if column in frame:
            frame[column] = frame[column].astype("Int64")
    return frame


def _prepare_out(out):
    if os.path.lexists(out) and not os.path.isdir(out):
        raise ReportError("--out %s exists and is not a directory" % out)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise ReportError("--out %s cannot be created: %s" % (out, e.strerror or e))
    if not os.access(out, os.W_OK | os.X_OK):
        raise ReportError("--out %s cannot be written: no write access" % out)


def _previous_files(out):
    try:
        with open(os.path.join(out, FILES_LIST)) as f:
            return [line.strip() for line in f if line.strip() and "/" not in line]
    except OSError:
        return []


def build_report(inputs, out, max_maps=24, simulator=None, command=None):
    """Writes REPORT_DIR/index.html, the figures as PNG files and the
    figures' numbers as CSV; returns the Report. Raises ReportError when no
    input can be read or --out cannot be written."""
    notes = []
    out = os.path.abspath(out)
    _prepare_out(out)
    report = Report(list(inputs), notes)
    report.command = command
    report.generated = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")
    report.sources = load_sources(report.inputs, notes)
    if not report.sources:
        raise ReportError("nothing to report: %s" % "; ".join(n.text for n in notes)
                          if notes else "nothing to report")
    compute(report, max_maps, simulator)
    report.figures = draw(report)
    statistics, comparisons = _statistics_tables(report)
    written = []
    for name, data in report.figures.items():
        write_atomic(os.path.join(out, name), data)
        written.append(name)
    write_atomic(os.path.join(out, "statistics.csv"), statistics.to_csv(index=False))
    written.append("statistics.csv")
    if len(comparisons):
        write_atomic(os.path.join(out, "comparisons.csv"), comparisons.to_csv(index=False))
        written.append("comparisons.csv")
    write_atomic(os.path.join(out, "index.html"), page.render(report))
    written.append("index.html")
    # Figures of an earlier report in the same folder that this one did not
    # draw (fewer maps, no comparison) would pass for this report's.
    for name in _previous_files(out):
        if name not in written:
            try:
                os.unlink(os.path.join(out, name))
            except OSError:
                pass
    write_atomic(os.path.join(out, FILES_LIST), "\n".join(written) + "\n")
    report.out = out
    report.text = text.render(report)
    return report
