#!/usr/bin/env python3
"""How often the report's 95 % intervals hold the truth, by simulation.

    /usr/bin/python3 bench/interval_coverage.py [--quick]

Prints the README's table (Markdown): per interval and setting, the
fraction of simulated campaigns whose interval held the true value, and
the intervals' mean width, at 8, 20 and 100 seeds. The rates, paired
differences, probabilities of improvement and paired shifts use 2000
campaigns each, the seed bootstrap of continuous measures 1000 campaigns of
1000 resamples (about a minute in all on one core). --quick leaves the
bootstrap out.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from veskari_campaign.report import coverage  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="leave out the seed bootstrap")
    args = parser.parse_args()
    cases = coverage.CASES + ([] if args.quick else coverage.bootstrap_cases())
    started = time.monotonic()
    print("| interval | setting | true value | campaigns | %s |" % " | ".join(
        "%d seeds" % s for s in coverage.SEEDS))
    print("|---|---|---|---|" + "---|" * len(coverage.SEEDS))
    for case in cases:
        cells = ["%.3f (%.2f)" % coverage.run(case, seeds) for seeds in coverage.SEEDS]
        print("| %s | %s | %.3f | %d | %s |" % (case.method, case.setting, case.truth,
                                               case.campaigns, " | ".join(cells)), flush=True)
    print("\ncoverage (mean width) of the 95 %% intervals; %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
