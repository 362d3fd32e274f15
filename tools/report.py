#!/usr/bin/env python3
"""The benchmark report for results files (Veskari_*.json) or campaign
folders: a table on the terminal, and REPORT_DIR/index.html with the
figures as PNG files beside it.

    tools/report.py results/Veskari_*.json --out results/report

The same report as `python3 -m veskari_campaign report` (one code path, in
veskari_campaign.report): each input is one algorithm's trials, compared
with the others on the descriptions they share.
"""
import argparse
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# From a source checkout this checkout's package, else the installed one.
if os.path.isdir(os.path.join(REPO, "python", "veskari_campaign")):
    sys.path.insert(0, os.path.join(REPO, "python"))

from veskari_campaign.report import command  # noqa: E402


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    command.add_arguments(parser, "a results file (Veskari_*.json) or a campaign folder")
    parser.add_argument("--out", metavar="REPORT_DIR",
                        help="where the report goes (default: report/ beside the first input)")
    args = parser.parse_args(argv)
    if args.out is None:
        args.out = os.path.join(os.path.dirname(os.path.abspath(args.inputs[0])), "report")
    return command.run(args)


if __name__ == "__main__":
    sys.exit(main())
