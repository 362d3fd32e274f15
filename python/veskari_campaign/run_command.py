"""python3 -m veskari_campaign run: one campaign."""
import os
import shlex
import sys

from .errors import CampaignError
from .settings import DEFAULT_LOCKSTEP, DEFAULT_RETRIES


def add_parser(subparsers):
    p = subparsers.add_parser(
        "run", help="run (or resume) a campaign",
        description="Runs every description on Dask workers, each with its own simulator in "
                    "lockstep. Rerunning the same command resumes: finished descriptions are "
                    "kept. Exit status 0 only when every description finished and no trial "
                    "ended in the algorithm's exception, 1 otherwise or when the campaign stopped, "
                    "2 for bad input, 130 after Ctrl-C, SIGTERM or SIGHUP.")
    p.add_argument("--algorithm", required=True, metavar="FILE.py:CLASS",
                   help="the veskari.BenchmarkingInterface subclass, as FILE.py:CLASS or MODULE:CLASS")
    p.add_argument("--descriptions", required=True, metavar="FILE.json",
                   help="a JSON list of descriptions, or a grid (README \"Campaigns\")")
    p.add_argument("--out", required=True, metavar="DIR", help="the campaign folder")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="local workers, each with its own simulator (default: one per core)")
    where.add_argument("--scheduler", metavar="tls://HOST:PORT",
                       help="run on the workers of this Dask scheduler instead (tcp:// works too, "
                            "and lets anyone who reaches it run code on the workers)")
    p.add_argument("--tls-ca", metavar="CA.pem",
                   help="with --scheduler tls://: the cluster's certificate authority "
                        "(scripts/cluster-certificates.sh; default: Dask's configuration)")
    p.add_argument("--tls-cert", metavar="CERT.pem", help="with --tls-ca: the driver's certificate")
    p.add_argument("--tls-key", metavar="KEY.pem", help="with --tls-ca: its unencrypted key")
    p.add_argument("--simulator", metavar="PATH",
                   help="the veskari-sim to start (default: $VESKARI_SIM, the build tree, the PATH)")
    p.add_argument("--worlds", metavar="DIR",
                   help="the worlds folder every simulator of the campaign loads (default: the "
                        "simulator's own)")
    p.add_argument("--lockstep", type=float, default=DEFAULT_LOCKSTEP, metavar="DT",
                   help="simulated seconds per mission-state poll (default 0.02)")
    p.add_argument("--latency", metavar="MODE",
                   help="the simulators' compute latency: fixed:SECONDS (a set-point takes effect "
                        "that much simulated time after the state it answers), measured[:SCALE] "
                        "(the algorithm's own wall time, times SCALE: depends on the machine) or "
                        "sampled:FILE (drawn from a distribution, seeded by the trial); default: "
                        "none, the world waits while the algorithm thinks")
    p.add_argument("--retries", type=int, default=DEFAULT_RETRIES, metavar="N",
                   help="runs of a failed description beyond its first (default 2)")
    p.add_argument("--timeout", type=float, metavar="SECONDS",
                   help="give up on one run of a description after this long (default: 60 s + "
                        "trials x (10 s + the mission's time limit / DT x 0.1 s))")
    p.add_argument("--no-progress", action="store_true", help="no progress line")
    p.set_defaults(handler=run)


def reproduce(args):
    """The command that runs (or resumes) this very campaign from any
    folder: absolute paths, the simulator found for a local campaign named."""
    from .algorithm import describe, parse_reference
    from .locate import find_simulator, python_command
    from .veskari_module import import_veskari
    import_veskari()
    simulator = args.simulator
    if simulator is None and args.scheduler is None:
        try:
            simulator = find_simulator()
        except CampaignError:
            # The campaign's own checks say so, after the descriptions'.
            simulator = None
    words = python_command() + [
        "-m", "veskari_campaign", "run", "--algorithm", describe(parse_reference(args.algorithm)),
        "--descriptions", os.path.abspath(args.descriptions), "--out", os.path.abspath(args.out)]
    for option, value, default in (
            ("--workers", args.workers, None), ("--scheduler", args.scheduler, None),
            ("--simulator", simulator and os.path.abspath(simulator), None),
            ("--worlds", args.worlds and os.path.abspath(args.worlds), None),
            ("--lockstep", args.lockstep, DEFAULT_LOCKSTEP), ("--retries", args.retries, DEFAULT_RETRIES),
            ("--timeout", args.timeout, None), ("--latency", _latency_text(args.latency), None),
            ("--tls-ca", args.tls_ca and os.path.abspath(args.tls_ca), None),
            ("--tls-cert", args.tls_cert and os.path.abspath(args.tls_cert), None),
            ("--tls-key", args.tls_key and os.path.abspath(args.tls_key), None)):
        if value is not None and value != default:
            words += [option, str(value)]
    if args.no_progress:
        words.append("--no-progress")
    return " ".join(shlex.quote(w) if not w.startswith("PYTHONPATH=") else
                    "PYTHONPATH=" + shlex.quote(w.split("=", 1)[1]) for w in words)


def _latency_text(text):
    """--latency with a sampled file's path absolute; as given when it does
    not parse (the campaign's own check says why)."""
    from .simulator import parse_latency
    try:
        latency = parse_latency(text)
    except CampaignError:
        return text
    return latency.text if latency else None


def run(args):
    from .driver import run_campaign
    try:
        result = run_campaign(args.algorithm, args.descriptions, args.out, workers=args.workers,
                              scheduler=args.scheduler, simulator=args.simulator,
                              lockstep=args.lockstep, retries=args.retries, timeout=args.timeout,
                              progress=not args.no_progress, command=reproduce(args),
                              worlds=args.worlds, tls_ca=args.tls_ca, tls_cert=args.tls_cert,
                              tls_key=args.tls_key, latency=args.latency)
    except CampaignError as e:
        sys.stderr.write("veskari_campaign: error: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("veskari_campaign: interrupted before the campaign started\n")
        return 130
    return result.exit_status
