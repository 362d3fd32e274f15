"""Confidence intervals for campaigns of few seeds.

The seed (one description: world, mission and procedural content) is the
independent draw; the trials of one seed are a cluster, worlds and missions
are strata. The functions take arrays whose last axis runs over the seeds of
one campaign; leading axes, if any, are independent campaigns, so that the
coverage simulation (`coverage`) computes the intervals of thousands of
simulated campaigns in one call of the very code the report runs on one.

One method per kind of number:
- a fraction of trials (a rate, a point of a performance profile):
  Clopper-Pearson on the effective number of trials (Korn and Graubard).
  With one trial per seed that number is the number of seeds and the
  interval is the exact binomial one, which never covers less than its
  level; with several distinct trials per seed it comes from the stratified
  seed-level variance;
- a difference of two fractions on the same seeds, and a probability of
  improvement: the two one-sided cells (first only, second only), each with
  the interval above, added and squared with their seed-level correlation
  (MOVER, Newcombe's square-and-add);
- a paired shift of a continuous measure: the Hodges-Lehmann estimate with
  the Wilcoxon signed-rank interval over per-seed differences;
- a statistic of a continuous measure (mean, interquartile mean, median):
  a stratified seed bootstrap, its percentile interval widened for few
  seeds (Hesterberg's expanded percentile interval).
"""
import numpy
import pandas
from scipy import special
from scipy import stats as scipy_stats

LEVEL = 0.95


def _z(level):
    return float(scipy_stats.norm.ppf(0.5 + level / 2))


def clopper_pearson(events, trials, level=LEVEL):
    """The exact binomial interval (low, high), through beta quantiles so
    that events and trials may be effective (fractional) counts; NaN where
    there are no trials."""
    x, n = numpy.broadcast_arrays(numpy.asarray(events, float), numpy.asarray(trials, float))
    tail = (1 - level) / 2
    with numpy.errstate(invalid="ignore", divide="ignore"):
        low = numpy.where(x > 0, special.betaincinv(numpy.maximum(x, 1e-300), n - x + 1, tail), 0.0)
        high = numpy.where(x < n, special.betaincinv(x + 1, numpy.maximum(n - x, 1e-300), 1 - tail),
                           1.0)
    empty = ~(n > 0)
    return numpy.where(empty, numpy.nan, low), numpy.where(empty, numpy.nan, high)


class Strata:
    """Which seed belongs to which stratum. A stratum of one seed has no
    variance of its own; then all seeds are taken as one stratum, which can
    only widen an interval."""

    def __init__(self, labels):
        codes, uniques = pandas.factorize(numpy.asarray(labels), sort=True)
        sizes = numpy.bincount(codes, minlength=len(uniques))
        if len(sizes) and sizes.min() < 2:
            codes, sizes = numpy.zeros(len(codes), dtype=numpy.int64), numpy.array([len(codes)])
        self.codes = codes
        self.seeds = len(codes)
        self.sizes = sizes
        self.matrix = (codes[:, None] == numpy.arange(len(sizes))[None, :]).astype(float)
        self.df = self.seeds - len(sizes)          # of a seed-level variance

    def centred(self, residuals):
        """Seed-level residuals less their stratum's mean, scaled by
        sqrt(S_h / (S_h - 1)): their sum of squares estimates the variance
        of the residuals' total. Zero where no variance can be estimated."""
        residuals = numpy.asarray(residuals, float)
        if self.df < 1:
            return numpy.zeros(residuals.shape)
        if len(self.sizes) == 1:
            means = residuals.mean(axis=-1, keepdims=True)
            return (residuals - means) * (self.seeds / (self.seeds - 1.0)) ** 0.5
        means = (residuals @ self.matrix) / self.sizes
        scale = numpy.sqrt(self.sizes / (self.sizes - 1.0))[self.codes]
        return (residuals - means[..., self.codes]) * scale

    def degrees_of_freedom(self, centred):
        """Of a variance estimated from `centred` residuals: seeds less
        strata, fewer where a few seeds carry the variance (Satterthwaite,
        from the residuals' sample kurtosis: df = 2 (S - H) / (kurtosis - 1)),
        so that a rare event seen on one seed does not pass for a
        well-estimated variance."""
        squares = (centred ** 2).sum(axis=-1)
        with numpy.errstate(invalid="ignore", divide="ignore"):
            kurtosis = self.seeds * (centred ** 4).sum(axis=-1) / squares ** 2
            df = numpy.where(kurtosis > 1, 2 * self.df / (kurtosis - 1), self.df)
        return numpy.minimum(numpy.nan_to_num(df, nan=float(self.df)), self.df)


def effective_trials(events, trials, strata, level=LEVEL, most=None):
    """(estimate, effective trials) of the fraction
    sum(events) / sum(trials). `events` and `trials` are per seed
    (..., seeds); `most` caps the effective trials (default: the trials).

    The effective number is p(1-p) / var(p) from the stratified seed-level
    variance of the ratio, times (z / t_df)^2 for the few degrees of
    freedom of that variance, within [Kish's effective seeds, most]: a
    fraction varies at most as one Bernoulli draw per seed does, and trials
    of one seed are never worth more than independent ones. Where the
    variance is zero or cannot be estimated (every trial alike, one seed),
    it is the effective seeds."""
    k = numpy.asarray(events, float)
    n = numpy.asarray(trials, float)
    total = n.sum(axis=-1)
    most = total if most is None else numpy.asarray(most, float)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        p = k.sum(axis=-1) / total
        residuals = k - p[..., None] * n
        centred = strata.centred(residuals)
        variance = (centred ** 2).sum(axis=-1) / total ** 2
        seeds = total ** 2 / (n ** 2).sum(axis=-1)
        df = strata.degrees_of_freedom(centred)
        t = scipy_stats.t.ppf(0.5 + level / 2, numpy.maximum(df, 1e-9))
        estimated = numpy.minimum(most, p * (1 - p) / variance) * (_z(level) / t) ** 2
        usable = (df > 0) & (p > 0) & (p < 1) & (variance > 1e-12 * p * (1 - p) / total)
        effective = numpy.where(usable, numpy.maximum(seeds, estimated), seeds)
    return p, effective


def rate_interval(events, trials, strata, level=LEVEL, most=None):
    """(estimate, low, high, effective trials) of sum(events) / sum(trials)
    over seeds: Clopper-Pearson on the effective number of trials."""
    p, effective = effective_trials(events, trials, strata, level, most)
    low, high = clopper_pearson(p * effective, effective, level)
    return p, low, high, effective


def paired_cells(events_first, trials_first, events_second, trials_second):
    """Per seed, over every pairing of a trial of the first with one of the
    second: (first only, second only, pairings, independent pairs), where
    "first only" counts pairings in which the first succeeded and the second
    did not. With one trial each they are the seed's discordant cell."""
    ka, na = numpy.asarray(events_first, float), numpy.asarray(trials_first, float)
    kb, nb = numpy.asarray(events_second, float), numpy.asarray(trials_second, float)
    return ka * (nb - kb), (na - ka) * kb, na * nb, numpy.minimum(na, nb)


def cells_difference_interval(first_only, second_only, pairings, strata, level=LEVEL, most=None):
    """(difference, low, high) of P(first only) - P(second only) over seeds:
    each cell's `rate_interval`, combined with the seed-level correlation of
    the two estimates (MOVER). With one trial per seed on each side this is
    the difference of two paired proportions, and the interval never lets a
    cell that was never seen pass for one that cannot happen."""
    pa, la, ua, _ = rate_interval(first_only, pairings, strata, level, most)
    pb, lb, ub, _ = rate_interval(second_only, pairings, strata, level, most)
    ca = strata.centred(numpy.asarray(first_only, float) - pa[..., None] * pairings)
    cb = strata.centred(numpy.asarray(second_only, float) - pb[..., None] * pairings)
    vaa, vbb, vab = (ca * ca).sum(axis=-1), (cb * cb).sum(axis=-1), (ca * cb).sum(axis=-1)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        rho = numpy.clip(numpy.where((vaa > 0) & (vbb > 0), vab / numpy.sqrt(vaa * vbb), 0.0), -1, 1)
    d = pa - pb
    down_a, up_b, up_a, down_b = pa - la, ub - pb, ua - pa, pb - lb
    low = d - numpy.sqrt(numpy.maximum(down_a ** 2 - 2 * rho * down_a * up_b + up_b ** 2, 0))
    high = d + numpy.sqrt(numpy.maximum(up_a ** 2 - 2 * rho * up_a * down_b + down_b ** 2, 0))
    return d, numpy.maximum(low, -1.0), numpy.minimum(high, 1.0)


def paired_difference_interval(events_first, trials_first, events_second, trials_second, strata,
                               level=LEVEL):
    """(difference, low, high) of two success fractions on the same seeds,
    first minus second, from their one-sided cells."""
    only_a, only_b, pairings, independent = paired_cells(events_first, trials_first,
                                                         events_second, trials_second)
    return cells_difference_interval(only_a, only_b, pairings, strata, level,
                                     independent.sum(axis=-1))


# Paired shifts of a continuous measure.

EXACT_SIGNED_RANK_UP_TO = 100


def _signed_rank_cdf(n):
    """P(T <= t), t = 0 .. n(n+1)/2, of the Wilcoxon signed-rank statistic
    of n untied differences symmetric about zero."""
    counts = numpy.zeros(n * (n + 1) // 2 + 1)
    counts[0] = 1.0
    for r in range(1, n + 1):
        counts[r:] = counts[r:] + counts[:-r]
    return numpy.cumsum(counts) / 2.0 ** n


def signed_rank_depth(n, level=LEVEL):
    """(k, confidence): the interval from the k-th smallest to the k-th
    largest Walsh average covers with `confidence` >= level (exact up to
    100 differences, normal beyond); k = 0 where n is too small for any
    interval at that level."""
    tail = (1 - level) / 2
    if n <= EXACT_SIGNED_RANK_UP_TO:
        cdf = _signed_rank_cdf(n)
        below = numpy.flatnonzero(cdf <= tail)
        if not len(below):
            return 0, None
        k = int(below[-1]) + 1
        return k, float(1 - 2 * cdf[k - 1])
    total = n * (n + 1) / 2
    sd = (n * (n + 1) * (2 * n + 1) / 24) ** 0.5
    k = int(numpy.floor(total / 2 - 0.5 - _z(level) * sd)) + 1
    return k, float(1 - 2 * scipy_stats.norm.cdf((k - 0.5 - total / 2) / sd))


def _sums_at_most(d, s):
    """Pairs i <= j of the sorted d with d_i + d_j <= s."""
    end = numpy.searchsorted(d, s - d, side="right")
    return int(numpy.maximum(end - numpy.arange(len(d)), 0).sum())


def walsh_order_statistic(d, k):
    """The k-th smallest (1-based) of the Walsh averages (d_i + d_j) / 2,
    i <= j, of the sorted d, without forming all n(n+1)/2 of them."""
    lo, hi = numpy.nextafter(2 * d[0], -numpy.inf), 2 * d[-1]
    below = 0                                   # sums <= lo
    while below < k - 1:
        mid = (lo + hi) / 2
        if not lo < mid < hi:
            break
        count = _sums_at_most(d, mid)
        if count >= k:
            hi = mid
        else:
            lo, below = mid, count
    # Fewer than k sums are <= lo: the k-th is the smallest above it.
    index = numpy.arange(len(d))
    partner = numpy.maximum(numpy.searchsorted(d, lo - d, side="right"), index)
    valid = partner < len(d)
    return float((d[valid] + d[partner[valid]]).min() / 2)


def hodges_lehmann(differences, level=LEVEL):
    """(estimate, low, high, confidence) of the shift of paired differences:
    the median of the Walsh averages and the signed-rank interval; low and
    high are None where too few differences give no interval (under 6 at
    95 %), all None where there are none."""
    d = numpy.sort(numpy.asarray(differences, float))
    n = len(d)
    if n == 0:
        return None, None, None, None
    total = n * (n + 1) // 2
    estimate = (walsh_order_statistic(d, (total + 1) // 2) + walsh_order_statistic(d, total // 2 + 1)) / 2
    k, confidence = signed_rank_depth(n, level)
    if k == 0:
        return estimate, None, None, None
    return estimate, walsh_order_statistic(d, k), walsh_order_statistic(d, total + 1 - k), confidence


# The seed bootstrap.

def resample_index(codes, resamples, seed):
    """Rows of a (resamples x seeds) matrix: each draws, within every
    stratum (integer codes per seed), as many seeds as it has, with
    replacement, from numpy's generator seeded with `seed`."""
    rng = numpy.random.default_rng(seed)
    codes = numpy.asarray(codes)
    parts = []
    for s in numpy.unique(codes):
        members = numpy.flatnonzero(codes == s)
        parts.append(members[rng.integers(0, len(members), size=(resamples, len(members)))])
    if not parts:
        return numpy.zeros((resamples, 0), dtype=numpy.int64)
    return numpy.concatenate(parts, axis=1)


def trimmed_mean(values, cut=0.25):
    """Mean along the last axis after dropping floor(cut * n) values at each
    end, NaN ignored (scipy's trim_mean per row); cut 0.25 gives the
    interquartile mean."""
    v = numpy.sort(numpy.asarray(values, float), axis=-1)          # NaN sort last
    n = numpy.isfinite(v).sum(axis=-1)
    drop = numpy.floor(cut * n).astype(numpy.int64)
    sums = numpy.concatenate([numpy.zeros(v.shape[:-1] + (1,)),
                              numpy.cumsum(numpy.nan_to_num(v, nan=0.0), axis=-1)], axis=-1)
    upper = numpy.take_along_axis(sums, (n - drop)[..., None], axis=-1)[..., 0]
    lower = numpy.take_along_axis(sums, drop[..., None], axis=-1)[..., 0]
    with numpy.errstate(invalid="ignore", divide="ignore"):
        return numpy.where(n > 0, (upper - lower) / (n - 2 * drop), numpy.nan)


STATISTICS = {
    "mean": lambda v: numpy.nanmean(v, axis=-1),
    "median": lambda v: numpy.nanmedian(v, axis=-1),
    "iqm": trimmed_mean,
}


def expanded_tail(strata, level=LEVEL):
    """The tail probability at which to read bootstrap percentiles so that
    the interval is as wide as a t interval on the seeds' degrees of
    freedom: the plain percentile interval is too narrow by about
    sqrt((S - H) / S) and z / t for few seeds (Hesterberg). None where
    there is no degree of freedom."""
    if strata.df < 1:
        return None
    widen = (strata.seeds / strata.df) ** 0.5 * scipy_stats.t.ppf(0.5 + level / 2, strata.df)
    return float(scipy_stats.norm.sf(widen))


def bootstrap_samples(values, strata, statistic, resamples, seed, chunk=256):
    """The statistic ("mean", "median", "iqm") of the trials of resampled
    seeds: `values` is (seeds, trials per seed), NaN-padded; resamples are
    drawn per stratum and computed a chunk at a time to bound memory."""
    values = numpy.asarray(values, float)
    index = resample_index(strata.codes, resamples, seed)
    function = STATISTICS[statistic]
    out = numpy.empty(resamples)
    for start in range(0, resamples, chunk):
        rows = values[index[start:start + chunk]]
        out[start:start + chunk] = function(rows.reshape(len(rows), -1))
    return out


def bootstrap_interval(values, strata, statistic="iqm", level=LEVEL, resamples=4000, seed=14):
    """(estimate, low, high) of a statistic of the trials' values over
    seeds: the expanded percentile interval of a stratified seed bootstrap;
    low and high None with fewer than two seeds."""
    values = numpy.asarray(values, float)
    estimate = float(STATISTICS[statistic](values.reshape(1, -1))[0])
    tail = expanded_tail(strata, level)
    if tail is None or not numpy.isfinite(estimate):
        return estimate, None, None
    samples = bootstrap_samples(values, strata, statistic, resamples, seed)
    low, high = numpy.nanquantile(samples, [tail, 1 - tail])
    return estimate, float(low), float(high)
