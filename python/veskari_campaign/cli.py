"""The command line: python3 -m veskari_campaign SUBCOMMAND ...

Each subcommand is a module of this package with `add_parser(subparsers)`,
which registers its arguments and sets `handler` to a function taking the
parsed arguments and returning the exit status. Adding one is one line in
SUBCOMMANDS.
"""
import argparse
import importlib
import signal
import sys

SUBCOMMANDS = ["run_command", "report.command"]


def build_parser():
    parser = argparse.ArgumentParser(prog="python3 -m veskari_campaign",
                                     description="Benchmark campaigns on Dask workers.")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    for name in SUBCOMMANDS:
        importlib.import_module("veskari_campaign." + name).add_parser(subparsers)
    return parser


def _terminate(signum, frame):
    # SIGTERM, and SIGHUP of a closed terminal, stop a campaign like Ctrl-C:
    # workers stopped, outputs written. The name says which, in the manifest.
    raise KeyboardInterrupt(signal.Signals(signum).name)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = build_parser()
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, _terminate)
    signal.signal(signal.SIGHUP, _terminate)
    return args.handler(args)
