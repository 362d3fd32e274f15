"""Where the benchmark's processes run.

On a multi-core virtual machine a remote call costs very different amounts
depending on where the scheduler puts the two ends: when client and server
sit on different cores, every reply wakes an idle core (measured on this
project's 2-core VM: about 38 us per call instead of about 21 us), and which
contender gets which placement changes from run to run. So by default the
benchmark and everything it starts (servers, clients, simulators inherit the
affinity) share one core: every contender pays the same, a lockstep tick's
wall time is the CPU its two processes spend on it, and the figures repeat.
--spread leaves placement to the scheduler.
"""

import os


def add_argument(parser):
    parser.add_argument("--spread", action="store_true",
                        help="let the scheduler place the processes (default: all on one core)")


def apply(args):
    """Pins this process, and so what it starts from now on, to one core unless
    --spread was given; returns a line that says which."""
    if args.spread or not hasattr(os, "sched_setaffinity"):
        return "placement: processes spread by the scheduler"
    core = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    return "placement: every process on core %d (--spread to let the scheduler place them)" % core
