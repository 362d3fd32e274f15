"""How often the report's 95 % intervals hold the truth: campaigns drawn
from known truths, each campaign's interval computed by the report's own
code, and the fraction of campaigns whose interval holds the truth.

`CASES` are the intervals of rates, paired differences, probabilities of
improvement and paired shifts; `BOOTSTRAP_CASES` the seed bootstrap of
continuous measures (slower: one bootstrap per campaign). Each case draws
all its campaigns at once as (campaigns, seeds[, trials]) arrays; every
(case, seeds) pair has its own generator, so a row does not depend on which
others run. Used by the coverage test and by bench/interval_coverage.py,
which prints the README's table.
"""
import zlib

import numpy
from scipy import stats as scipy_stats

from . import intervals

SEEDS = (8, 20, 100)
CAMPAIGNS = 2000
LEVEL = intervals.LEVEL


class Case:
    def __init__(self, method, setting, truth, draw, campaigns=CAMPAIGNS):
        self.method, self.setting, self.truth = method, setting, truth
        self.draw = draw              # (rng, campaigns, seeds) -> (low, high) arrays
        self.campaigns = campaigns


def _one_stratum(seeds):
    return intervals.Strata(numpy.zeros(seeds))


def _beta_rates(rng, mean, icc, shape):
    """Seed-level success probabilities with the given mean and intra-seed
    correlation of outcomes."""
    total = 1 / icc - 1
    return rng.beta(mean * total, (1 - mean) * total, size=shape)


def rate_case(p, trials=1, icc=0.0):
    def draw(rng, campaigns, seeds):
        q = _beta_rates(rng, p, icc, (campaigns, seeds)) if icc else numpy.full((campaigns, seeds), p)
        k = rng.binomial(trials, q).astype(float)
        _, low, high, _ = intervals.rate_interval(k, numpy.full(k.shape, float(trials)),
                                                  _one_stratum(seeds), LEVEL)
        return low, high
    setting = "one trial per seed" if trials == 1 else \
        "%d distinct trials per seed, intra-seed correlation %.1f" % (trials, icc)
    return Case("rate", setting, p, draw)


def stratified_rate_case(rates=(0.3, 0.9), trials=5, icc=0.3):
    """Seeds split evenly over worlds of different rates; the truth is
    their mean."""
    def draw(rng, campaigns, seeds):
        labels = numpy.arange(seeds) % len(rates)
        mean = numpy.asarray(rates)[labels]
        total = 1 / icc - 1
        q = rng.beta(mean * total, (1 - mean) * total, size=(campaigns, seeds))
        k = rng.binomial(trials, q).astype(float)
        _, low, high, _ = intervals.rate_interval(k, numpy.full(k.shape, float(trials)),
                                                  intervals.Strata(labels), LEVEL)
        return low, high
    return Case("rate", "two worlds at %s, %d trials per seed, correlation %.1f" % (
        " and ".join("%g" % r for r in rates), trials, icc), float(numpy.mean(rates)), draw)


def paired_case(setting, cells):
    """One trial per seed; cells = P(both), P(first only), P(second only),
    P(neither)."""
    cells = numpy.asarray(cells, float)

    def draw(rng, campaigns, seeds):
        outcome = rng.choice(4, size=(campaigns, seeds), p=cells / cells.sum())
        a = (outcome <= 1).astype(float)
        b = ((outcome == 0) | (outcome == 2)).astype(float)
        one = numpy.ones_like(a)
        _, low, high = intervals.paired_difference_interval(a, one, b, one, _one_stratum(seeds), LEVEL)
        return low, high
    return Case("paired difference", setting, float(cells[1] - cells[2]), draw)


def clustered_paired_case(trials=3, gain=0.3):
    """Seeds of uniformly spread difficulty u: the second succeeds with
    probability u, the first with min(1, u + gain); both mean over u."""
    truth = (1 - gain) * (1 - gain) / 2 + (1 - gain) * gain + gain - 0.5

    def draw(rng, campaigns, seeds):
        u = rng.random((campaigns, seeds))
        ka = rng.binomial(trials, numpy.minimum(1, u + gain)).astype(float)
        kb = rng.binomial(trials, u).astype(float)
        n = numpy.full(ka.shape, float(trials))
        _, low, high = intervals.paired_difference_interval(ka, n, kb, n, _one_stratum(seeds), LEVEL)
        return low, high
    return Case("paired difference", "%d trials per seed, success u + %g vs u, u uniform per seed"
                % (trials, gain), truth, draw)


def improvement_case(shift, trials=1, tied=0.0):
    """Per seed a shared level X; first = X + shift + e, second = X + e'
    (e, e' standard normal), and with probability `tied` both trials are 0
    (both failed: a tie). Truth: tied / 2 + (1 - tied) Phi(shift / sqrt 2)."""
    truth = tied / 2 + (1 - tied) * float(scipy_stats.norm.cdf(shift / 2 ** 0.5))

    def draw(rng, campaigns, seeds):
        level = rng.normal(size=(campaigns, seeds, 1)) * 2
        a = level + shift + rng.normal(size=(campaigns, seeds, trials))
        b = level + rng.normal(size=(campaigns, seeds, trials))
        if tied:
            failed = rng.random((campaigns, seeds, trials)) < tied
            a, b = numpy.where(failed, 0.0, a), numpy.where(failed, 0.0, b)
        a, b = a[:, :, :, None], b[:, :, None, :]
        pairs = a.shape[2] * b.shape[3]
        wins = (a > b).sum(axis=(2, 3)).astype(float)
        losses = (a < b).sum(axis=(2, 3)).astype(float)
        _, low, high = intervals.cells_difference_interval(
            wins, losses, numpy.full(wins.shape, float(pairs)), _one_stratum(seeds), LEVEL,
            numpy.full(campaigns, float(seeds * trials)))
        return 0.5 + low / 2, 0.5 + high / 2
    setting = "%s, shift %g sd%s" % ("one trial per seed" if trials == 1 else "%d trials per seed" % trials,
                                     shift, ", %d %% both failed (tie)" % (tied * 100) if tied else "")
    return Case("P(first better)", setting, truth, draw)


def shift_case(setting, noise, shift=1.0, campaigns=CAMPAIGNS):
    """Per-seed differences shift + noise(rng, shape), noise symmetric about 0."""
    def draw(rng, campaigns, seeds):
        d = shift + noise(rng, (campaigns, seeds))
        bounds = [intervals.hodges_lehmann(row, LEVEL)[1:3] for row in d]
        return numpy.array([b[0] for b in bounds], float), numpy.array([b[1] for b in bounds], float)
    return Case("paired shift", setting, shift, draw, campaigns)


CASES = [
    rate_case(0.05), rate_case(0.5), rate_case(0.9),
    rate_case(0.05, trials=10, icc=0.3), rate_case(0.5, trials=10, icc=0.3),
    rate_case(0.9, trials=10, icc=0.3), rate_case(0.9, trials=3, icc=0.7),
    stratified_rate_case(),
    paired_case("0.8 vs 0.5, correlated", (0.45, 0.35, 0.05, 0.15)),
    paired_case("0.6 vs 0.5, second never better", (0.5, 0.1, 0.0, 0.4)),
    paired_case("0.9 vs 0.9, rarely differ", (0.87, 0.03, 0.03, 0.07)),
    clustered_paired_case(),
    improvement_case(0.5), improvement_case(0.5, tied=0.3), improvement_case(0.5, trials=3),
    shift_case("normal differences", lambda rng, shape: rng.normal(size=shape)),
    shift_case("heavy-tailed differences (t, 2 df)", lambda rng, shape: rng.standard_t(2, size=shape)),
]


# Continuous measures through the seed bootstrap.

def _spl(rng, shape):
    """SPL-like trials: seeds of varying difficulty; a failure scores 0."""
    u = rng.normal(size=shape[:2] + (1,))
    success = rng.random(shape) < 1 / (1 + numpy.exp(-(1.2 + 1.5 * u)))
    level = 1 / (1 + numpy.exp(-(1.0 + 0.6 * u))) + 0.08 * rng.normal(size=shape)
    return numpy.where(success, numpy.clip(level, 0, 1), 0.0)


def _energy(rng, shape):
    """Right-skewed trials (log-normal), the seed's level shared."""
    return numpy.exp(3 + 0.5 * rng.normal(size=shape[:2] + (1,)) + 0.3 * rng.normal(size=shape))


def _population(generate, statistic, size=400000, seed=5):
    values = generate(numpy.random.default_rng(seed), (size, 1, 1)).ravel()
    return float(intervals.STATISTICS[statistic](values[None, :])[0])


def bootstrap_case(name, generate, statistic, trials=1, campaigns=1000, resamples=1000):
    def draw(rng, campaigns, seeds):
        values = generate(rng, (campaigns, seeds, trials))
        strata = _one_stratum(seeds)
        bounds = [intervals.bootstrap_interval(v, strata, statistic, LEVEL, resamples, seed)[1:]
                  for seed, v in enumerate(values)]
        return numpy.array([b[0] for b in bounds], float), numpy.array([b[1] for b in bounds], float)
    setting = "%s, %s" % (name, "one trial per seed" if trials == 1 else "%d trials per seed" % trials)
    return Case("bootstrap " + statistic, setting, _population(generate, statistic), draw, campaigns)


def bootstrap_cases():
    return [bootstrap_case("SPL", _spl, "iqm"), bootstrap_case("SPL", _spl, "iqm", trials=3),
            bootstrap_case("SPL", _spl, "mean"), bootstrap_case("log-normal", _energy, "iqm"),
            bootstrap_case("log-normal", _energy, "mean")]


def run(case, seeds, campaigns=None, seed=17):
    """(coverage, mean width) of one case at one number of seeds."""
    name = zlib.crc32(("%s|%s|%r" % (case.method, case.setting, case.truth)).encode())
    rng = numpy.random.default_rng([seed, seeds, name])
    low, high = case.draw(rng, campaigns or case.campaigns, seeds)
    held = (low <= case.truth + 1e-12) & (case.truth - 1e-12 <= high)
    return float(held.mean()), float(numpy.nanmean(high - low))
