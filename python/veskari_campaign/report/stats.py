"""The report's statistics.

The unit of every interval is the seed (more exactly, the description:
world, mission and procedural content): trials of one seed fly the same
obstacles and are not independent, and trials of one seed that are
bit-identical count once (`distinct_trials`). Worlds and missions are
strata. Each kind of number has one interval method, given in `METHODS`
for the page; the methods and their coverage are in `intervals` and
`coverage`. Everything is deterministic: the bootstrap's generator has a
fixed seed.
"""
import hashlib
import json

import numpy
import pandas
from scipy import stats as scipy_stats

from . import intervals

OVERALL = "all worlds and missions"
SEED = 14
RESAMPLES = 4000
LEVEL = intervals.LEVEL

METHODS = {
    "rate": "Clopper-Pearson interval on the effective number of trials: with one distinct trial "
            "per seed the number of seeds (the exact binomial interval); with several, from the "
            "seed-level variance stratified by world and mission (Korn-Graubard), never more than "
            "the trials nor fewer than the seeds",
    "paired": "over the seeds both ran: the share of trial pairings where only the first succeeded "
              "and where only the second did, each with the rate interval, combined with their "
              "seed-level correlation (square-and-add); sign test over seeds",
    "shift": "Hodges-Lehmann shift of the per-seed differences on the seeds both completed, with the "
             "Wilcoxon signed-rank interval (exact up to 100 seeds)",
    "improvement": "P(first better than second) over every pairing of their trials on each seed, "
                   "ties counting half, with the interval of the paired difference of wins and losses",
    "bootstrap": "stratified seed bootstrap (%d resamples, generator seed %d), percentile interval "
                 "expanded to the width of a t interval on the seeds; SPL alike on every trial "
                 "(every one failed) has the rate interval of its mean instead of none"
                 % (RESAMPLES, SEED),
    "profile": "at each threshold, the rate interval of the fraction of trials at or above it",
}


# Units: one seed, its distinct trials.

def fingerprints(trials, columns):
    """A digest per trial of the given columns (outcome, path, metrics):
    equal digests mean bit-identical trials."""
    def digest(row):
        text = json.dumps([_plain(v) for v in row], sort_keys=True, default=str)
        return hashlib.sha256(text.encode()).hexdigest()[:32]
    return pandas.Series([digest(row) for row in trials[list(columns)].itertuples(index=False)],
                         index=trials.index, dtype=object)


def _plain(value):
    if isinstance(value, numpy.generic):
        return value.item()
    if isinstance(value, numpy.ndarray):
        return value.tolist()
    return value


class Distinct:
    """Trials with bit-identical copies within a seed dropped."""

    def __init__(self, trials, removed, seeds, total):
        self.trials = trials          # the frame, first of each set of copies kept
        self.removed = removed        # trials dropped as copies
        self.seeds = seeds            # seeds (descriptions) with copies, of any algorithm
        self.total = total            # trials before

    def sentence(self):
        if not self.removed:
            return ""
        return ("%d of the %d trials were exact copies of another trial of the same seed (same "
                "outcome, path and metrics) and count once: in lockstep a repeated trial of a "
                "deterministic algorithm flies the same flight, disturbances included (the "
                "simulator seeds them afresh for every trial). For more independent draws, use "
                "more seeds: each is new obstacles and, with disturbance locations in the "
                "descriptions, new wind and noise." % (self.removed, self.total))


def distinct_trials(trials, fingerprint="fingerprint"):
    """Counts each set of bit-identical trials of one seed (and algorithm,
    where the frame has several) once: rows with equal `fingerprint` within
    the same "key" (and "algorithm")."""
    by = [c for c in ("algorithm", "key") if c in trials.columns]
    copies = trials.duplicated(subset=by + [fingerprint], keep="first")
    seeds = int(trials.loc[copies, "key"].nunique())
    return Distinct(trials.loc[~copies], int(copies.sum()), seeds, len(trials))


# Rates.

class Rate:
    """A fraction of trials with its interval over seeds."""

    def __init__(self, events, trials, seeds, low, high, effective):
        self.events = int(events)
        self.trials = int(trials)
        self.seeds = int(seeds)
        self.value = events / trials if trials else float("nan")
        self.low, self.high = low, high            # None without trials
        self.effective = effective                 # effective number of trials behind the interval
        self.method = METHODS["rate"]
        # One method per column: the exact interval is the interval.
        self.exact_low, self.exact_high = low, high
        self.resampled = False

    @property
    def degenerate(self):
        """An interval of no width (never, for this method)."""
        return self.low is not None and self.low == self.high

    def __repr__(self):
        return "Rate(%d/%d, seeds %d, [%s, %s])" % (self.events, self.trials, self.seeds,
                                                    self.low, self.high)


def cluster_counts(trials, events):
    """Per seed (description) of each stratum: the trials and, for every
    named boolean column of `events`, how many of them it marks."""
    frame = pandas.DataFrame({"stratum": trials["stratum"].values, "key": trials["key"].values})
    for name, column in events.items():
        frame[name] = numpy.asarray(column, dtype=bool).astype(numpy.int64)
    grouped = frame.groupby(["stratum", "key"], sort=True)
    table = grouped[list(events)].sum()
    table["n"] = grouped.size()
    return table.reset_index()


def _number(x):
    return None if x is None or not numpy.isfinite(x) else float(x)


def rates(trials, events, level=LEVEL):
    """{name: Rate} for boolean columns `events` over `trials` (a frame with
    "stratum" and "key", one row per distinct trial)."""
    table = cluster_counts(trials, events)
    n = table["n"].to_numpy(float)
    strata = intervals.Strata(table["stratum"])
    out = {}
    for name in events:
        k = table[name].to_numpy(float)
        low = high = effective = None
        if len(table):
            _, lo, hi, eff = intervals.rate_interval(k, n, strata, level)
            low, high, effective = float(lo), float(hi), float(eff)
        out[name] = Rate(k.sum(), n.sum(), len(table), low, high, effective)
    return out


def resample_index(strata, resamples=RESAMPLES, seed=SEED):
    """Rows of a (resamples x seeds) matrix: each draws, within every
    stratum (a label per seed), as many seeds as it has, with replacement."""
    codes, _ = pandas.factorize(numpy.asarray(strata), sort=True)
    return intervals.resample_index(codes, resamples, seed)


# Paired success.

class Paired:
    """Two algorithms on the seeds both ran: the difference of their success
    rates (first minus second) with its interval, and a sign test over seeds."""

    def __init__(self, first, second):
        self.first, self.second = first, second
        self.method = METHODS["paired"]

    def sentence(self):
        a, b = self.first, self.second
        if self.seeds == 0:
            return "No seed in common: nothing to compare."
        if self.wins_first + self.wins_second == 0:
            return ("%s and %s succeeded equally often on %s: %s no difference." % (
                a, b, "the one seed" if self.seeds == 1 else "every one of the %d seeds" % self.seeds,
                "it shows" if self.seeds == 1 else "these seeds show"))
        better, worse, wins = (a, b, self.wins_first) if self.wins_first >= self.wins_second \
            else (b, a, self.wins_second)
        differed = self.wins_first + self.wins_second
        if self.p_value < 0.05:
            return ("%s succeeded more often than %s on %d of the %d seeds where they differed "
                    "(p = %s): a difference this consistent is unlikely to be chance."
                    % (better, worse, wins, differed, format_p(self.p_value)))
        # Under six seeds that differ, even a clean sweep cannot reach p < 0.05.
        return ("%s did better on %d and %s on %d of the %s (p = %s): %s no evidence that either "
                "succeeds more often." % (
                    a, self.wins_first, b, self.wins_second,
                    "one seed" if self.seeds == 1 else "%d seeds" % self.seeds,
                    format_p(self.p_value), "too few seeds give" if differed < 6 else "these seeds give"))


def format_p(p):
    if p < 0.001:
        return "%.1g" % p if p >= 1e-99 else "< 1e-99"
    return "%.3f" % p if p < 0.1 else "%.2f" % p


def _common_seeds(first_trials, second_trials, events_first, events_second):
    a = cluster_counts(first_trials, events_first)
    b = cluster_counts(second_trials, events_second)
    return a.merge(b, on=["stratum", "key"], suffixes=("_a", "_b"))


def paired(first_trials, second_trials, first="A", second="B", level=LEVEL):
    """Pairs seeds (descriptions) that both frames hold. The difference is
    over every pairing of a trial of the first with one of the second on
    the same seed (with equal trials per seed, the difference of the success
    rates). Per seed, the algorithm whose share of successful trials is
    larger wins it; ties drop out and the sign test (exact binomial,
    two-sided) runs on the rest: with one trial per seed, the exact McNemar
    test."""
    result = Paired(first, second)
    both = _common_seeds(first_trials, second_trials, {"success": first_trials["success"]},
                         {"success": second_trials["success"]})
    ka, na = both["success_a"].to_numpy(float), both["n_a"].to_numpy(float)
    kb, nb = both["success_b"].to_numpy(float), both["n_b"].to_numpy(float)
    result.seeds = len(both)
    result.trials_first, result.trials_second = int(na.sum()), int(nb.sum())
    result.difference = float("nan")
    result.low = result.high = result.first_only = result.second_only = None
    if len(both):
        only_a, only_b, pairings, _ = intervals.paired_cells(ka, na, kb, nb)
        d, low, high = intervals.paired_difference_interval(ka, na, kb, nb,
                                                            intervals.Strata(both["stratum"]), level)
        result.difference, result.low, result.high = float(d), float(low), float(high)
        result.first_only = float(only_a.sum() / pairings.sum())
        result.second_only = float(only_b.sum() / pairings.sum())
    share_a, share_b = ka / numpy.maximum(na, 1), kb / numpy.maximum(nb, 1)
    result.wins_first = int((share_a > share_b).sum())
    result.wins_second = int((share_a < share_b).sum())
    result.ties = result.seeds - result.wins_first - result.wins_second
    differed = result.wins_first + result.wins_second
    result.p_value = float(scipy_stats.binomtest(result.wins_first, differed, 0.5).pvalue) \
        if differed else 1.0
    return result


# Continuous measures.

def seed_values(trials, column):
    """(values, strata, keys): the finite values of `column` as a
    (seeds x trials) matrix padded with NaN, one row per seed with a value
    (sorted by stratum and key), and each row's stratum and key."""
    nothing = numpy.zeros((0, 0)), numpy.array([], dtype=object), numpy.array([], dtype=object)
    if column not in trials.columns:
        return nothing
    frame = pandas.DataFrame({"stratum": trials["stratum"].values, "key": trials["key"].values,
                              "value": pandas.to_numeric(trials[column], errors="coerce").values})
    frame = frame[numpy.isfinite(frame["value"].to_numpy(float))]
    if frame.empty:
        return nothing
    frame = frame.sort_values(["stratum", "key"], kind="stable")
    frame["slot"] = frame.groupby(["stratum", "key"], sort=False).cumcount()
    table = frame.pivot(index=["stratum", "key"], columns="slot", values="value").sort_index()
    return (table.to_numpy(float), table.index.get_level_values("stratum").to_numpy(),
            table.index.get_level_values("key").to_numpy())


class Estimate:
    """A statistic of a continuous measure over trials, with its interval
    over seeds."""

    def __init__(self, column, statistic, value, low, high, seeds, trials):
        self.column, self.statistic = column, statistic
        self.value, self.low, self.high = value, low, high    # None where undefined
        self.seeds, self.trials = seeds, trials
        self.method = METHODS["bootstrap"]

    def __repr__(self):
        return "Estimate(%s of %s = %s [%s, %s], seeds %d)" % (
            self.statistic, self.column, self.value, self.low, self.high, self.seeds)


def measure(trials, column, statistic="iqm", level=LEVEL, resamples=RESAMPLES, seed=SEED,
            unit=False):
    """The statistic ("iqm", "mean" or "median") of `column` over the
    trials with a finite value, and its stratified seed-bootstrap interval
    (no interval with fewer than two seeds). `unit`: the measure lies in
    [0, 1] (SPL). Where every trial scored alike (every one failed: SPL 0)
    a bootstrap has no width, though a few seeds cannot rule out another
    mean: the interval is then the rate interval of that mean, as if each
    trial were that fraction of a success (a [0, 1] measure varies at most
    as a Bernoulli draw of its mean does)."""
    values, labels, _ = seed_values(trials, column)
    if not len(values):
        return Estimate(column, statistic, None, None, None, 0, 0)
    strata = intervals.Strata(labels)
    value, low, high = intervals.bootstrap_interval(values, strata, statistic, level, resamples, seed)
    if unit and low is not None and numpy.nanmax(values) == numpy.nanmin(values):
        finite = numpy.isfinite(values)
        _, rate_low, rate_high, _ = intervals.rate_interval(
            numpy.where(finite, numpy.clip(values, 0, 1), 0).sum(axis=1), finite.sum(axis=1),
            strata, level)
        low, high = min(low, float(rate_low)), max(high, float(rate_high))
    return Estimate(column, statistic, _number(value), low, high, len(values),
                    int(numpy.isfinite(values).sum()))


def iqm(trials, column="spl", **options):
    """The interquartile mean (the mean of the middle half of the trials'
    values; scipy's trim_mean at 0.25) with its seed-bootstrap interval."""
    return measure(trials, column, "iqm", **options)


def performance_profile(trials, column="spl", taus=None, floor=0.0, level=LEVEL):
    """The fraction of trials with `column` >= tau for each tau (default 0
    to 1 in steps of 0.01), with a pointwise band: the rate interval at
    each tau. A frame of tau, value, low, high; its attrs hold the seeds
    and trials. `floor` is the smallest value the measure can take (0 for
    SPL): at tau <= floor every trial qualifies by definition and the band
    is the value."""
    taus = numpy.linspace(0, 1, 101) if taus is None else numpy.asarray(taus, float)
    values, labels, _ = seed_values(trials, column)
    frame = pandas.DataFrame({"tau": taus, "value": numpy.nan, "low": numpy.nan, "high": numpy.nan})
    frame.attrs.update({"seeds": len(values), "trials": int(numpy.isfinite(values).sum())})
    if not len(values):
        return frame
    n = numpy.isfinite(values).sum(axis=1).astype(float)
    k = (values[None, :, :] >= taus[:, None, None]).sum(axis=2).astype(float)
    value, low, high, _ = intervals.rate_interval(k, numpy.broadcast_to(n, k.shape),
                                                  intervals.Strata(labels), level)
    certain = taus <= floor
    frame["value"] = value
    frame["low"] = numpy.where(certain, value, low)
    frame["high"] = numpy.where(certain, value, high)
    return frame


class Shift:
    """A continuous measure of two algorithms on the seeds both completed:
    the Hodges-Lehmann shift of the per-seed differences (first minus
    second) with its interval."""

    def __init__(self, column, first, second, seeds, estimate, low, high, confidence):
        self.column, self.first, self.second = column, first, second
        self.seeds = seeds                         # seeds both completed
        self.estimate, self.low, self.high = estimate, low, high
        self.confidence = confidence               # the interval's exact level (>= LEVEL)
        self.method = METHODS["shift"]

    def __repr__(self):
        return "Shift(%s %s-%s = %s [%s, %s], seeds %d)" % (
            self.column, self.first, self.second, self.estimate, self.low, self.high, self.seeds)


def paired_shift(first_trials, second_trials, column, first="A", second="B", done="success",
                 level=LEVEL):
    """Per seed both completed (each with at least one trial where `done`
    holds and `column` is finite), the mean of `column` over its completed
    trials for each algorithm; the shift of first minus second over those
    seeds. low/high are None under 6 seeds (no interval reaches 95 %)."""
    def per_seed(trials):
        kept = trials[trials[done].astype(bool)]
        values = pandas.to_numeric(kept[column], errors="coerce") if column in kept else \
            pandas.Series(dtype=float)
        frame = pandas.DataFrame({"key": kept["key"].values, "value": numpy.asarray(values, float)})
        return frame[numpy.isfinite(frame["value"])].groupby("key")["value"].mean()
    both = pandas.concat([per_seed(first_trials), per_seed(second_trials)], axis=1,
                         join="inner", keys=["a", "b"])
    estimate, low, high, confidence = intervals.hodges_lehmann((both["a"] - both["b"]).to_numpy(), level)
    return Shift(column, first, second, len(both), estimate, low, high, confidence)


class Improvement:
    """P(first better than second) over paired trials, ties counting half."""

    def __init__(self, column, first, second):
        self.column, self.first, self.second = column, first, second
        self.name = column                         # the measure's name in the sentence
        self.method = METHODS["improvement"]

    def sentence(self):
        if not self.seeds:
            return "No seed where both have a %s: nothing to compare." % self.name
        return ("P(%s better than %s in %s) = %.2f [%.2f, %.2f] over %d pairings of trials on %d "
                "seeds (%d won, %d lost, %d tied)." % (
                    self.first, self.second, self.name, self.value, self.low, self.high,
                    self.pairings, self.seeds, self.wins, self.losses, self.ties))


def improvement_probability(first_trials, second_trials, column="spl", first="A", second="B",
                            higher_is_better=True, level=LEVEL):
    """P(first > second) in `column` over every pairing of a trial of the
    first with a trial of the second on the same seed (one pairing per seed
    with one trial each), ties counting half: 1 when the first wins every
    pairing, 0.5 for identical algorithms. Its interval: that of the paired
    difference of the win and loss cells, halved and moved by a half."""
    result = Improvement(column, first, second)
    va, labels, keys_a = seed_values(first_trials, column)
    vb, _, keys_b = seed_values(second_trials, column)
    common, rows_a, rows_b = numpy.intersect1d(keys_a, keys_b, return_indices=True)
    result.seeds = len(common)
    result.value = result.low = result.high = None
    result.pairings = result.wins = result.losses = result.ties = 0
    if not len(common):
        return result
    a, b = va[rows_a][:, :, None], vb[rows_b][:, None, :]
    if not higher_is_better:
        a, b = -a, -b
    valid = numpy.isfinite(a) & numpy.isfinite(b)
    wins = ((a > b) & valid).sum(axis=(1, 2)).astype(float)
    losses = ((a < b) & valid).sum(axis=(1, 2)).astype(float)
    pairings = valid.sum(axis=(1, 2)).astype(float)
    independent = numpy.minimum(numpy.isfinite(va[rows_a]).sum(axis=1),
                                numpy.isfinite(vb[rows_b]).sum(axis=1)).sum()
    d, low, high = intervals.cells_difference_interval(
        wins, losses, pairings, intervals.Strata(labels[rows_a]), level, independent)
    result.value = float(0.5 + d / 2)
    result.low, result.high = float(0.5 + low / 2), float(0.5 + high / 2)
    result.pairings, result.wins, result.losses = int(pairings.sum()), int(wins.sum()), int(losses.sum())
    result.ties = result.pairings - result.wins - result.losses
    return result


# Summaries.

def spread(values):
    """Median, quartiles and count of the finite values."""
    v = pandas.Series(values, dtype=float).dropna()
    if v.empty:
        return {"n": 0, "median": None, "q1": None, "q3": None}
    q1, median, q3 = v.quantile([0.25, 0.5, 0.75])
    return {"n": int(len(v)), "median": float(median), "q1": float(q1), "q3": float(q3)}


def tick_summary(trials):
    """The `_tick` figures of a set of trials: the campaign's microseconds
    (mean over all ticks, from each trial's mean and count; the median of
    the trials' 99th percentiles) and the module's whole-millisecond mean."""
    out = {"ticks": 0, "mean_us": None, "p99_us": None, "module_mean_ms": None}
    timed = trials.dropna(subset=["tick_mean_us", "tick_count"])
    timed = timed[timed["tick_count"] > 0]
    if len(timed):
        out["ticks"] = int(timed["tick_count"].sum())
        out["mean_us"] = float(numpy.average(timed["tick_mean_us"], weights=timed["tick_count"]))
        p99 = timed["tick_p99_us"].dropna()
        out["p99_us"] = float(p99.median()) if len(p99) else None
    module = trials.dropna(subset=["module_mean_ms"])
    if len(module):
        weights = module["tick_count"].fillna(0).to_numpy()
        out["module_mean_ms"] = float(numpy.average(module["module_mean_ms"], weights=weights)) \
            if weights.sum() > 0 else float(module["module_mean_ms"].mean())
    return out
