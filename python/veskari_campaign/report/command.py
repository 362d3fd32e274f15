"""python3 -m veskari_campaign report: the comparison report."""
import os
import shlex
import sys

MAX_MAPS = 24


def add_arguments(p, inputs_help):
    p.add_argument("inputs", nargs="+", metavar="INPUT", help=inputs_help)
    p.add_argument("--max-maps", type=int, default=MAX_MAPS, metavar="N",
                   help="draw at most N seeds' maps: those where the algorithms differ first, then "
                        "those with failures (default 24)")
    p.add_argument("--simulator", metavar="PATH",
                   help="the veskari-sim that describes worlds for inputs without stored maps "
                        "(default: $VESKARI_SIM, the build tree, the PATH)")
    p.add_argument("--quiet", action="store_true", help="print only where the report is")


def add_parser(subparsers):
    p = subparsers.add_parser(
        "report", help="compare campaigns: one HTML page with figures",
        description="Compares campaigns, one folder per algorithm (named by the algorithm), in "
                    "REPORT_DIR/index.html (self-contained: figures embedded, no network, no "
                    "script), the figures as PNG files and their numbers as CSV beside it. A "
                    "results file of the module is also taken as an input.")
    add_arguments(p, "a campaign folder (--out of `run`) or a results file")
    p.add_argument("--out", required=True, metavar="REPORT_DIR", help="where the report goes")
    p.set_defaults(handler=run)


def reproduce(args):
    """The command that makes this report again from any folder."""
    from ..locate import python_command
    words = python_command() + ["-m", "veskari_campaign", "report"]
    words += [os.path.abspath(p) for p in args.inputs] + ["--out", os.path.abspath(args.out)]
    if args.max_maps != MAX_MAPS:
        words += ["--max-maps", str(args.max_maps)]
    if args.simulator:
        words += ["--simulator", os.path.abspath(args.simulator)]
    return " ".join(w if w.startswith("PYTHONPATH=") else shlex.quote(w) for w in words)


def run(args, stream=None):
    try:
        from .build import ReportError, build_report
    except ImportError as e:
        sys.stderr.write("veskari_campaign: error: the report needs numpy, pandas, scipy and "
                         "matplotlib (Debian's python3-*; scripts/install-deps.sh): %s\n" % e)
        return 2
    stream = stream or sys.stdout
    try:
        report = build_report(args.inputs, args.out, max_maps=args.max_maps,
                              simulator=args.simulator, command=reproduce(args))
    except ReportError as e:
        sys.stderr.write("veskari_campaign: error: %s\n" % e)
        return 2
    if not args.quiet:
        stream.write(report.text + "\n\n")
    for note in report.notes:
        sys.stderr.write("note: %s\n" % note.text)
    stream.write("report: %s\n" % os.path.join(report.out, "index.html"))
    stream.flush()
    return 0
