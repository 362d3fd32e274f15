"""The report's statistics.

Rates are over trials; their uncertainty is over seeds: a seed (more
exactly, a description: world, mission and procedural content) is the unit
that is resampled, since trials of one seed fly the same obstacles and are
not independent. Worlds and missions are strata: every resample keeps the
number of seeds of each, so a world with many seeds cannot crowd out one
with few. The generator's seed is fixed, so the same inputs give the same
report.
"""
import numpy
import pandas
from scipy import stats as scipy_stats

OVERALL = "all worlds and missions"
SEED = 14
RESAMPLES = 4000
LEVEL = 0.95


class Rate:
    """A fraction of trials with its interval over seeds."""

    def __init__(self, events, trials, seeds, low, high, exact_low, exact_high, resampled):
        self.events = int(events)
        self.trials = int(trials)
        self.seeds = int(seeds)
        self.value = events / trials if trials else float("nan")
        self.low, self.high = low, high            # None when no stratum has two seeds
        self.exact_low, self.exact_high = exact_low, exact_high
        self.resampled = resampled

    @property
    def degenerate(self):
        """Every resample alike: the bootstrap says nothing about the spread."""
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


def resample_index(strata, resamples=RESAMPLES, seed=SEED):
    """Rows of a (resamples x clusters) matrix: each draws, within every
    stratum, as many clusters as it has, with replacement."""
    rng = numpy.random.default_rng(seed)
    codes, uniques = pandas.factorize(numpy.asarray(strata), sort=True)
    parts = []
    for s in range(len(uniques)):
        members = numpy.flatnonzero(codes == s)
        parts.append(members[rng.integers(0, len(members), size=(resamples, len(members)))])
    if not parts:
        return numpy.zeros((resamples, 0), dtype=numpy.int64)
    return numpy.concatenate(parts, axis=1)


def _interval(samples):
    tail = (1 - LEVEL) / 2 * 100
    low, high = numpy.percentile(samples, [tail, 100 - tail])
    return float(low), float(high)


def _exact(events, trials):
    """Clopper-Pearson over trials, shown where the bootstrap cannot spread."""
    if trials == 0:
        return None, None
    ci = scipy_stats.binomtest(int(events), int(trials)).proportion_ci(LEVEL, method="exact")
    return float(ci.low), float(ci.high)


def rates(trials, events, resamples=RESAMPLES, seed=SEED):
    """{name: Rate} for boolean columns over `trials` (a frame with
    "stratum" and "key"), every one from the same resamples."""
    table = cluster_counts(trials, events)
    n = table["n"].to_numpy()
    resampled = bool((table.groupby("stratum").size() >= 2).any()) if len(table) else False
    index = resample_index(table["stratum"], resamples, seed) if resampled else None
    out = {}
    for name in events:
        k = table[name].to_numpy()
        low = high = None
        if resampled:
            low, high = _interval(k[index].sum(axis=1) / n[index].sum(axis=1))
        exact_low, exact_high = _exact(k.sum(), n.sum())
        out[name] = Rate(k.sum(), n.sum(), len(table), low, high, exact_low, exact_high, resampled)
    return out


class Paired:
    """Two algorithms on the seeds both ran: the difference of their success
    rates (first minus second) with its interval, and a sign test over seeds."""

    def __init__(self, first, second):
        self.first, self.second = first, second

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


def paired(first_trials, second_trials, first="A", second="B", resamples=RESAMPLES, seed=SEED):
    """Pairs seeds (descriptions) that both frames hold. Per seed, the
    algorithm whose share of successful trials is larger wins it; ties drop
    out and the sign test (exact binomial, two-sided) runs on the rest. With
    one trial per seed this is the exact McNemar test."""
    result = Paired(first, second)
    a = cluster_counts(first_trials, {"success": first_trials["success"]})
    b = cluster_counts(second_trials, {"success": second_trials["success"]})
    both = a.merge(b, on=["stratum", "key"], suffixes=("_a", "_b"))
    ka, na = both["success_a"].to_numpy(), both["n_a"].to_numpy()
    kb, nb = both["success_b"].to_numpy(), both["n_b"].to_numpy()
    result.seeds = len(both)
    result.trials_first, result.trials_second = int(na.sum()), int(nb.sum())
    result.difference = float(ka.sum() / na.sum() - kb.sum() / nb.sum()) if len(both) else float("nan")
    result.low = result.high = None
    if len(both) and (both.groupby("stratum").size() >= 2).any():
        index = resample_index(both["stratum"], resamples, seed)
        samples = ka[index].sum(axis=1) / na[index].sum(axis=1) - \
            kb[index].sum(axis=1) / nb[index].sum(axis=1)
        result.low, result.high = _interval(samples)
    share_a, share_b = ka / numpy.maximum(na, 1), kb / numpy.maximum(nb, 1)
    result.wins_first = int((share_a > share_b).sum())
    result.wins_second = int((share_a < share_b).sum())
    result.ties = result.seeds - result.wins_first - result.wins_second
    differed = result.wins_first + result.wins_second
    result.p_value = float(scipy_stats.binomtest(result.wins_first, differed, 0.5).pvalue) \
        if differed else 1.0
    return result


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
