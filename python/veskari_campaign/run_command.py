"""python3 -m veskari_campaign run: one campaign."""
import sys

from .errors import CampaignError


def add_parser(subparsers):
    p = subparsers.add_parser(
        "run", help="run (or resume) a campaign",
        description="Runs every description on Dask workers, each with its own simulator in "
                    "lockstep. Rerunning the same command resumes: finished descriptions are "
                    "kept. Exit status 0 only when every description finished.")
    p.add_argument("--algorithm", required=True, metavar="FILE.py:CLASS",
                   help="the veskari.BenchmarkingInterface subclass, as FILE.py:CLASS or MODULE:CLASS")
    p.add_argument("--descriptions", required=True, metavar="FILE.json",
                   help="a JSON list of descriptions, or a grid (README \"Campaigns\")")
    p.add_argument("--out", required=True, metavar="DIR", help="the campaign folder")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="local workers, each with its own simulator (default: one per core)")
    where.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                       help="run on the workers of this Dask scheduler instead")
    p.add_argument("--simulator", metavar="PATH",
                   help="the veskari-sim to start (default: $VESKARI_SIM, the build tree, the PATH)")
    p.add_argument("--lockstep", type=float, default=0.02, metavar="DT",
                   help="simulated seconds per mission-state poll (default 0.02)")
    p.add_argument("--retries", type=int, default=2, metavar="N",
                   help="runs of a failed description beyond its first (default 2)")
    p.add_argument("--timeout", type=float, metavar="SECONDS",
                   help="give up on one run of a description after this long (default: none)")
    p.add_argument("--no-progress", action="store_true", help="no progress line")
    p.set_defaults(handler=run)


def run(args):
    from .driver import run_campaign
    try:
        result = run_campaign(args.algorithm, args.descriptions, args.out, workers=args.workers,
                              scheduler=args.scheduler, simulator=args.simulator,
                              lockstep=args.lockstep, retries=args.retries, timeout=args.timeout,
                              progress=not args.no_progress, command=args.command_line)
    except CampaignError as e:
        sys.stderr.write("veskari_campaign: error: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("veskari_campaign: interrupted before the campaign started\n")
        return 130
    return result.exit_status
