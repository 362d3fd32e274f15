"""The report's statistics against cases whose answers are known."""
import numpy
import pandas
import pytest

import report_support  # noqa: F401  (puts the package on the path)
from veskari_campaign.report import stats


def trials(outcomes_per_seed, stratum="forest / cross_forest", first_seed=1):
    """One row per trial: outcomes_per_seed[i] lists seed i's successes."""
    rows = []
    for i, outcomes in enumerate(outcomes_per_seed):
        for success in outcomes:
            rows.append({"stratum": stratum, "key": "%s|%d" % (stratum, first_seed + i),
                         "success": bool(success)})
    return pandas.DataFrame(rows)


def success_rate(frame):
    return stats.rates(frame, {"success": frame["success"]})["success"]


@pytest.mark.parametrize("outcomes, value, low, high", [
    ([[1]] * 40, 1.0, 1.0, 1.0),            # always succeeds
    ([[0]] * 40, 0.0, 0.0, 0.0),            # always fails
    ([[1, 1, 1]] * 10, 1.0, 1.0, 1.0),      # several trials per seed, all alike
])
def test_all_alike_has_no_bootstrap_spread_and_an_exact_interval(outcomes, value, low, high):
    rate = success_rate(trials(outcomes))
    assert (rate.value, rate.low, rate.high) == (value, low, high)
    assert rate.degenerate
    # The exact interval says how sure that many trials make us: it holds
    # the observed rate and is not a point.
    assert rate.exact_low <= value <= rate.exact_high
    assert 0.05 < rate.exact_high - rate.exact_low < 0.35


@pytest.mark.parametrize("seeds, trials_per_seed", [(40, 1), (20, 2), (60, 1)])
def test_fifty_fifty_interval_holds_a_half_and_excludes_a_fifth_and_four_fifths(seeds, trials_per_seed):
    # Half the seeds succeed, half fail, interleaved.
    frame = trials([[i % 2] * trials_per_seed for i in range(seeds)])
    rate = success_rate(frame)
    assert rate.value == 0.5
    assert rate.low < 0.5 < rate.high
    assert 0.2 < rate.low and rate.high < 0.8
    assert rate.seeds == seeds and rate.trials == seeds * trials_per_seed


def test_trials_of_one_seed_are_resampled_together():
    # Four seeds of 25 trials: two always succeed, two always fail. Taken as
    # 100 independent trials the interval would be about [0.4, 0.6]; over
    # four seeds it must be far wider.
    rate = success_rate(trials([[1] * 25, [0] * 25, [1] * 25, [0] * 25]))
    assert rate.low <= 0.25 and rate.high >= 0.75


def test_resamples_keep_each_stratum_and_are_reproducible():
    strata = numpy.array(["a"] * 3 + ["b"] * 5)
    index = stats.resample_index(strata, resamples=500)
    assert index.shape == (500, 8)
    assert ((index < 3).sum(axis=1) == 3).all()          # 3 draws from a's seeds
    assert ((index >= 3).sum(axis=1) == 5).all()         # 5 from b's
    assert numpy.array_equal(index, stats.resample_index(strata, resamples=500))
    frame = pandas.concat([trials([[1], [0], [1]] * 4, "a"), trials([[0], [0], [1]] * 4, "b")])
    first, second = success_rate(frame), success_rate(frame)
    assert (first.low, first.high) == (second.low, second.high)


def test_one_seed_per_stratum_gives_no_interval():
    frame = pandas.concat([trials([[1, 0, 1]], "a"), trials([[0, 0, 1]], "b")])
    rate = success_rate(frame)
    assert rate.value == 0.5 and rate.low is None and rate.high is None


def test_stratified_rate_pools_trials_over_strata():
    # 10 seeds of 2 trials where a succeeds, 5 seeds of 1 trial where b fails.
    frame = pandas.concat([trials([[1, 1]] * 10, "a"), trials([[0]] * 5, "b")])
    rate = success_rate(frame)
    assert (rate.events, rate.trials, rate.seeds) == (20, 25, 15)
    # Every resample keeps 10 seeds of a and 5 of b: always 20 of 25.
    assert rate.low == rate.high == 0.8


def seeds(successes, stratum="s"):
    return trials([[s] for s in successes], stratum)


@pytest.mark.parametrize("first, second, difference, p_max, p_min, wins, words", [
    # One wins on every seed: as sure as twelve seeds make us.
    ([1] * 12, [0] * 12, 1.0, 0.001, 0.0, (12, 0), "A succeeded more often than B on 12 of the 12"),
    ([0] * 12, [1] * 12, -1.0, 0.001, 0.0, (0, 12), "B succeeded more often than A on 12 of the 12"),
    # Alike on every seed: nothing to tell them apart.
    ([1, 0] * 6, [1, 0] * 6, 0.0, 1.0, 1.0, (0, 0), "equally often on every one of the 12 seeds"),
    # Each wins on as many seeds: no evidence either way.
    ([1, 0] * 6, [0, 1] * 6, 0.0, 1.0, 0.5, (6, 6), "no evidence"),
])
def test_paired_comparison(first, second, difference, p_max, p_min, wins, words):
    result = stats.paired(seeds(first), seeds(second), "A", "B")
    assert result.difference == pytest.approx(difference)
    assert p_min <= result.p_value <= p_max
    assert (result.wins_first, result.wins_second) == wins
    assert result.seeds == 12
    assert words in result.sentence()
    if abs(difference) == 1.0:
        assert result.low == result.high == difference
        # The exact McNemar value: both discordant directions, 2 * 0.5^12.
        assert result.p_value == pytest.approx(2 * 0.5 ** 12)


def test_paired_comparison_uses_only_seeds_both_ran():
    a = seeds([1] * 10)
    b = seeds([0] * 6)                   # seeds 1..6 only
    result = stats.paired(a, b, "A", "B")
    assert result.seeds == 6
    assert result.trials_first == 6 and result.trials_second == 6
    assert result.wins_first == 6


def test_paired_comparison_counts_shares_per_seed():
    # Three trials per seed: A completes 2 of 3 and B 1 of 3 on every seed.
    a = trials([[1, 1, 0]] * 8)
    b = trials([[1, 0, 0]] * 8)
    result = stats.paired(a, b, "A", "B")
    assert result.difference == pytest.approx(1 / 3)
    assert (result.wins_first, result.wins_second, result.ties) == (8, 0, 0)
    assert result.p_value == pytest.approx(2 * 0.5 ** 8)
