"""How a trial ended: the campaign's one vocabulary, with everything the
outputs say about each outcome in one table. The simulator's own words map
onto it in simulator.py; the report, its figures and its tables read it from
here. An outcome added here shows up everywhere: rates with intervals in
statistics.csv, a column on the page and in the terminal when a trial ended
so, a colour on the maps."""
from dataclasses import dataclass


@dataclass(frozen=True)
class Outcome:
    name: str       # in the trial rows, statistics.csv ("<name> rate") and code
    text: str       # the page's words for it
    column: str     # its column head in the terminal table
    colour: str     # its flown paths on the maps
    always: bool    # a terminal column and a map legend entry even when no trial ended so


COMPLETED = "completed"
UNKNOWN = "unknown"
# The algorithm raised (in _init, _tick or _cleanup, or its constructor), or
# the description could not be flown at all: a counted failure, never left out.
ERROR = "error"

TABLE = (
    Outcome(COMPLETED, "completed", "done", "#2e7d32", True),
    Outcome("collision", "collision", "collision", "#c62828", True),
    Outcome("ground", "ground", "ground", "#8d5524", True),
    Outcome("out_of_bounds", "out of bounds", "out", "#7b1fa2", True),
    Outcome("timeout", "time-out", "time-out", "#1565c0", True),
    Outcome(ERROR, "error", "error", "#ef6c00", True),
    Outcome("cancelled", "cancelled", "cancelled", "#607d8b", False),
    # A failed trial whose metrics say nothing about why (results files of
    # other simulators).
    Outcome(UNKNOWN, "failed, no reason given", "failed, why unknown", "#424242", False),
)

NAMES = [o.name for o in TABLE]
BY_NAME = {o.name: o for o in TABLE}


def shown(occurred):
    """The outcomes a table or legend lists: those always listed, and the
    others that `occurred` (a set of names) holds, in table order."""
    return [o for o in TABLE if o.always or o.name in occurred]
