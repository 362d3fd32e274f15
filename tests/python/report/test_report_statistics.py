"""The report's statistics against cases whose answers are known, and their
intervals' coverage by simulation."""
import numpy
import pandas
import pytest

import report_support  # noqa: F401  (puts the package on the path)
from veskari_campaign.report import coverage, intervals, stats


def trials(outcomes_per_seed, stratum="forest / cross_forest", first_seed=1, column="success"):
    """One row per trial: outcomes_per_seed[i] lists seed i's values."""
    rows = []
    for i, outcomes in enumerate(outcomes_per_seed):
        for value in outcomes:
            rows.append({"stratum": stratum, "key": "%s|%d" % (stratum, first_seed + i),
                         column: value if column != "success" else bool(value)})
    return pandas.DataFrame(rows)


def success_rate(frame):
    return stats.rates(frame, {"success": frame["success"]})["success"]


# Hand-computed Clopper-Pearson bounds: beta quantiles, e.g. 1 - 0.025^(1/n)
# for none of n.
@pytest.mark.parametrize("outcomes, value, low, high", [
    ([[1]] + [[0]] * 7, 1 / 8, 0.0031597, 0.5265097),     # a 1-in-8 event did happen: low > 0
    ([[1]] * 7 + [[0]], 7 / 8, 0.4734903, 0.9968403),
    ([[1]] * 40, 1.0, 0.9119027, 1.0),
    ([[0]] * 40, 0.0, 0.0, 0.0880973),
    # Ten seeds of three trials, all alike: as sure as ten draws, not thirty.
    ([[1, 1, 1]] * 10, 1.0, 0.6915029, 1.0),
    # Four seeds of 25 trials, two always succeed and two always fail: four
    # draws, [0.07, 0.93], not the [0.40, 0.60] of 100 independent trials.
    ([[1] * 25, [0] * 25, [1] * 25, [0] * 25], 0.5, 0.0675860, 0.9324140),
])
def test_rate_interval_counts_seeds(outcomes, value, low, high):
    rate = success_rate(trials(outcomes))
    assert rate.value == pytest.approx(value)
    assert (rate.low, rate.high) == pytest.approx((low, high), abs=1e-6)
    assert (rate.exact_low, rate.exact_high) == (rate.low, rate.high)
    assert not rate.degenerate and rate.seeds == len(outcomes)


@pytest.mark.parametrize("seeds, trials_per_seed", [(40, 1), (20, 2), (60, 1)])
def test_fifty_fifty_interval_holds_a_half_and_excludes_a_fifth_and_four_fifths(seeds, trials_per_seed):
    # Half the seeds succeed, half fail, interleaved.
    frame = trials([[i % 2] * trials_per_seed for i in range(seeds)])
    rate = success_rate(frame)
    assert rate.value == 0.5
    assert 0.2 < rate.low < 0.5 < rate.high < 0.8
    assert rate.seeds == seeds and rate.trials == seeds * trials_per_seed


def test_distinct_trials_within_a_seed_tighten_the_interval():
    # Ten disturbance trials per seed, about half succeed on every seed:
    # the seeds agree, so the trials inform beyond the seeds' count.
    rate = success_rate(trials([[1] * k + [0] * (10 - k) for k in [4, 5, 6, 5] * 5]))
    one_per_seed = success_rate(trials([[1], [0]] * 10))
    assert rate.effective > 20
    assert rate.high - rate.low < one_per_seed.high - one_per_seed.low


def test_strata_pool_trials_and_a_lone_seed_still_gets_an_interval():
    # 10 seeds of 2 trials where a succeeds, 5 seeds of 1 trial where b
    # fails: within each world every seed agrees, so no seed-level variance
    # exists; the interval is that of Kish's effective seeds, 25^2 / 45.
    frame = pandas.concat([trials([[1, 1]] * 10, "a"), trials([[0]] * 5, "b")])
    rate = success_rate(frame)
    assert (rate.events, rate.trials, rate.seeds) == (20, 25, 15)
    assert rate.effective == pytest.approx(625 / 45)
    assert (rate.low, rate.high) == pytest.approx((0.5060097, 0.9603298), abs=1e-6)
    # One seed per world and mission: the worlds are pooled, two draws.
    lone = success_rate(pandas.concat([trials([[1, 0, 1]], "a"), trials([[0, 0, 1]], "b")]))
    assert lone.value == 0.5
    assert (lone.low, lone.high) == pytest.approx((0.0125791, 0.9874209), abs=1e-6)


def test_identical_trials_of_a_seed_count_once():
    # A: eight seeds, three lockstep trials each, bit-identical: eight draws.
    a = trials([[1, 1, 1]] * 8)
    a["algorithm"], a["outcome"] = "A", "completed"
    a["path"] = [[[0.0, 0.0, 3.0], [float(i // 3), 1.0, 3.0]] for i in range(len(a))]
    # B: seed 1 only, one of its three trials differs (a disturbance).
    b = a.iloc[:3].assign(algorithm="B").reset_index(drop=True)
    b.at[1, "path"] = [[0.0, 0.0, 3.0], [0.0, 1.5, 3.0]]
    both = pandas.concat([a, b], ignore_index=True)
    both["fingerprint"] = stats.fingerprints(both, ["outcome", "path"])
    distinct = stats.distinct_trials(both)
    assert (distinct.removed, distinct.seeds, distinct.total) == (17, 8, 27)
    assert "17 of the 27 trials" in distinct.sentence() and "disturbances" in distinct.sentence()
    assert list(distinct.trials.groupby("algorithm").size()) == [8, 2]
    rate = success_rate(distinct.trials[distinct.trials["algorithm"] == "A"])
    # Over 8 seeds, not 24 trials ([0.85, 1.00]).
    assert (rate.trials, rate.low, rate.high) == pytest.approx((8, 0.6305834, 1.0), abs=1e-6)
    again = stats.distinct_trials(distinct.trials)
    assert (again.removed, again.sentence()) == (0, "")


def test_bootstrap_resamples_keep_each_stratum_and_are_reproducible():
    strata = numpy.array(["a"] * 3 + ["b"] * 5)
    index = stats.resample_index(strata, resamples=500)
    assert index.shape == (500, 8)
    assert ((index < 3).sum(axis=1) == 3).all()          # 3 draws from a's seeds
    assert ((index >= 3).sum(axis=1) == 5).all()         # 5 from b's
    assert numpy.array_equal(index, stats.resample_index(strata, resamples=500))
    frame = trials([[v] for v in [0.1, 0.4, 0.2, 0.9, 0.5, 0.7, 0.3, 0.8]], column="spl")
    first, second = stats.iqm(frame), stats.iqm(frame)
    assert (first.low, first.high) == (second.low, second.high)


def seeds(successes, stratum="s"):
    return trials([[s] for s in successes], stratum)


@pytest.mark.parametrize("first, second, difference, interval, p_max, p_min, wins, words", [
    # One wins on every seed: as sure as twelve seeds make us.
    ([1] * 12, [0] * 12, 1.0, (0.6257305, 1.0), 0.001, 0.0, (12, 0),
     "A succeeded more often than B on 12 of the 12"),
    ([0] * 12, [1] * 12, -1.0, (-1.0, -0.6257305), 0.001, 0.0, (0, 12),
     "B succeeded more often than A on 12 of the 12"),
    # Alike on every seed: no discordant seed seen, yet one in four could be.
    ([1, 0] * 6, [1, 0] * 6, 0.0, (-0.2646485, 0.2646485), 1.0, 1.0, (0, 0),
     "equally often on every one of the 12 seeds"),
    # Each wins on as many seeds: no evidence either way.
    ([1, 0] * 6, [0, 1] * 6, 0.0, (-0.5781107, 0.5781107), 1.0, 0.5, (6, 6), "no evidence"),
    # Both succeed on 5, only A on 4, only B on 1, neither on 2.
    ([1] * 9 + [0] * 3, [1] * 5 + [0] * 4 + [1] + [0] * 2, 0.25, (-0.1692460, 0.5943769), 1.0, 0.3,
     (4, 1), "no evidence"),
])
def test_paired_comparison(first, second, difference, interval, p_max, p_min, wins, words):
    result = stats.paired(seeds(first), seeds(second), "A", "B")
    assert result.difference == pytest.approx(difference)
    assert (result.low, result.high) == pytest.approx(interval, abs=1e-6)
    assert p_min <= result.p_value <= p_max
    assert (result.wins_first, result.wins_second) == wins
    assert result.seeds == 12
    assert words in result.sentence()
    if abs(difference) == 1.0:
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
    assert result.low < 1 / 3 < result.high
    assert (result.wins_first, result.wins_second, result.ties) == (8, 0, 0)
    assert result.p_value == pytest.approx(2 * 0.5 ** 8)


def test_interquartile_mean_and_its_interval():
    assert intervals.trimmed_mean([1, 2, 3, 4, 5, 6, 7, 8]) == 4.5
    assert intervals.trimmed_mean([[0, 0, 0, 1, 1, 1, 1, 10], [3, numpy.nan, 1, 2, 5, 4, 9, 8]]) == \
        pytest.approx([0.75, 4.4])     # NaN ignored: of 7 values, one dropped at each end
    frame = trials([[v] for v in [1, 2, 3, 4, 5, 6, 7, 8]], column="spl")
    frame.loc[len(frame)] = {"stratum": "forest / cross_forest", "key": "no value", "spl": numpy.nan}
    result = stats.iqm(frame)
    assert (result.value, result.seeds, result.trials) == (4.5, 8, 8)
    assert 1 < result.low < 4.5 < result.high < 8
    assert stats.measure(frame, "spl", "mean").value == 4.5
    assert stats.measure(frame, "missing").value is None


def test_performance_profile():
    spl = [0.0, 0.2, 0.5, 0.5, 0.9, 1.0, 0.7, 0.0]
    profile = stats.performance_profile(trials([[v] for v in spl], column="spl"),
                                        taus=[0.0, 0.1, 0.5, 0.95, 1.0])
    assert list(profile["value"]) == [1.0, 6 / 8, 5 / 8, 1 / 8, 1 / 8]
    assert (profile["low"][0], profile["high"][0]) == (1.0, 1.0)     # SPL >= 0 always
    # The band is the rate interval: 1 of 8 seeds, [0.0032, 0.5265].
    assert (profile["low"][4], profile["high"][4]) == pytest.approx((0.0031597, 0.5265097), abs=1e-6)
    assert (profile["low"] <= profile["value"]).all() and (profile["value"] <= profile["high"]).all()
    assert profile.attrs == {"seeds": 8, "trials": 8}


@pytest.mark.parametrize("first, second, higher_is_better, value, interval", [
    # A beats B on all 8 seeds: 1, and as sure as 8 seeds make us.
    ([0.9] * 8, [0.5] * 8, True, 1.0, (0.7387830, 1.0)),
    ([0.9] * 8, [0.5] * 8, False, 0.0, (0.0, 0.2612170)),       # lower is better
    # Identical: every pairing a tie.
    ([0.0, 0.4, 0.7, 0.7, 1.0, 0.2, 0.3, 0.9], [0.0, 0.4, 0.7, 0.7, 1.0, 0.2, 0.3, 0.9], True, 0.5,
     (0.3152917, 0.6847083)),
])
def test_probability_of_improvement(first, second, higher_is_better, value, interval):
    a = trials([[v] for v in first], column="spl")
    b = trials([[v] for v in second], column="spl")
    result = stats.improvement_probability(a, b, "spl", "A", "B", higher_is_better)
    assert result.value == pytest.approx(value)
    assert (result.low, result.high) == pytest.approx(interval, abs=1e-6)
    assert (result.seeds, result.pairings) == (8, 8)
    assert "over 8 pairings of trials on 8 seeds" in result.sentence()


def test_probability_of_improvement_pairs_every_trial_of_a_seed():
    # Seed 1: A's 3 and 1 against B's 2: one win, one loss. Seed 2: A's 5
    # against B's 5 and 4: a tie and a win. Seed 3 only A has.
    a = trials([[3, 1], [5], [7]], column="spl")
    b = trials([[2], [5, 4]], column="spl")
    result = stats.improvement_probability(a, b, "spl")
    assert (result.seeds, result.pairings, result.wins, result.losses, result.ties) == (2, 4, 2, 1, 1)
    assert result.value == pytest.approx(0.625)
    assert result.low < 0.625 < result.high


def test_walsh_order_statistics_match_brute_force():
    rng = numpy.random.default_rng(3)
    for n in (1, 2, 5, 8, 13):
        d = numpy.sort(numpy.round(rng.normal(size=n) * 4) / 4)        # ties, exact sums
        walsh = numpy.sort([(d[i] + d[j]) / 2 for i in range(n) for j in range(i, n)])
        assert [intervals.walsh_order_statistic(d, k) for k in range(1, len(walsh) + 1)] == list(walsh)


def test_paired_shift_on_seeds_both_completed():
    # Per-seed differences A - B of -1 .. -8: the Hodges-Lehmann shift is
    # -4.5; with 8 seeds the interval runs from the 4th smallest to the 4th
    # largest Walsh average, covering 1 - 2 * 5/256.
    a = trials([[10.0 + i] for i in range(8)] + [[99.0]], column="flight_time")
    b = trials([[11.0 + 2 * i] for i in range(8)] + [[1.0]], column="flight_time")
    a["success"] = [True] * 8 + [False]            # seed 9: only B completed
    b["success"] = True
    shift = stats.paired_shift(a, b, "flight_time", "A", "B")
    assert (shift.seeds, shift.estimate, shift.low, shift.high) == (8, -4.5, -7.0, -2.0)
    assert shift.confidence == pytest.approx(1 - 2 * 5 / 256)
    few = stats.paired_shift(a.iloc[:5], b.iloc[:5], "flight_time")
    assert (few.seeds, few.estimate, few.low, few.high) == (5, -3.0, None, None)


def test_report_runs_the_simulated_code():
    # The coverage below is that of the code the report runs: one simulated
    # clustered, stratified campaign through both gives the same interval.
    rng = numpy.random.default_rng(8)
    k = rng.binomial(4, rng.beta(1, 1, size=12)).astype(float)
    labels = numpy.repeat(["a / m", "b / m"], 6)
    _, low, high, _ = intervals.rate_interval(k, numpy.full(12, 4.0), intervals.Strata(labels))
    frame = pandas.DataFrame([{"stratum": labels[i], "key": "%s|%d" % (labels[i], i),
                               "success": t < k[i]} for i in range(12) for t in range(4)])
    rate = success_rate(frame)
    assert (rate.low, rate.high) == pytest.approx((float(low), float(high)), abs=1e-12)


COVERAGE = [pytest.param(case, seeds, id="%s|%s|%g|%d" % (case.method, case.setting, case.truth, seeds))
            for case in coverage.CASES for seeds in coverage.SEEDS
            if case.method != "paired shift" or seeds == 8]      # exact by theory; the bench has the rest


@pytest.mark.parametrize("case, seeds", COVERAGE)
def test_intervals_hold_their_coverage(case, seeds):
    held, _ = coverage.run(case, seeds)
    assert held >= 0.93, "%s, %s, true %g, %d seeds: %.3f" % (case.method, case.setting, case.truth,
                                                              seeds, held)


@pytest.mark.parametrize("score", [0.0, 1.0, 0.5])
def test_a_unit_measure_alike_on_every_seed_keeps_an_interval(score):
    """Six seeds that all scored alike: the bootstrap has no width, the
    interval of a [0, 1] measure is still that of six draws."""
    trials = pandas.DataFrame({"stratum": "w / m", "key": ["k%d" % i for i in range(6)],
                               "spl": score})
    estimate = stats.measure(trials, "spl", "mean", unit=True)
    rate = stats.rates(trials.assign(success=score == 1.0),
                       {"success": trials["spl"] == 1.0})["success"]
    assert estimate.value == score
    assert estimate.low <= score <= estimate.high and estimate.high - estimate.low > 0.3
    if score in (0.0, 1.0):
        assert (estimate.low, estimate.high) == pytest.approx((rate.low, rate.high))
    # Without the bound, the bootstrap alone says nothing could differ.
    alone = stats.measure(trials, "spl", "mean")
    assert alone.low == alone.high == score
