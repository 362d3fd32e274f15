"""Descriptions checked against what the simulator offers, before anything
flies: every world, mission and procedural location by name, with the
closest name it does offer, and every location's radius and seed as the
simulator takes them (it refuses a radius of 1e30, or above 10 for a
location that switches disturbances). The first problem is one line; the
module's own check would find only the first two kinds, one description at
a time, while the campaign runs, and a refused world or mission load reaches
Python as the module's bare "Unknown exception"."""
import difflib
import json

from .descriptions import shown
from .errors import CampaignError

LISTED = 12   # names listed in a message, at most


def quoted(name):
    """A name as messages show it: in single quotes, or as JSON where it
    holds quotes or characters a terminal would not show."""
    return shown("'%s'" % name if name.isprintable() and "'" not in name else
                 json.dumps(name, ensure_ascii=False))


def _offered(names):
    shown = ", ".join(names[:LISTED])
    return shown + (", ... (%d in all)" % len(names) if len(names) > LISTED else "") if names \
        else "nothing"


def _unknown(what, name, offered, holder):
    """'no mission "x" in world 'forest'; did you mean ...? (it offers ...)'"""
    text = "the simulator has no %s %s%s" % (what, quoted(name), holder)
    close = difflib.get_close_matches(name, offered, n=1, cutoff=0.5)
    if close:
        text += "; did you mean %s?" % quoted(close[0])
    return text + " (it offers %s)" % _offered(offered)


def problem(catalogue, description, radii=None):
    """What the simulator does not take in one description, in words, or
    None. `radii`, a set, remembers the (world, location, radius) already
    asked, so that a grid of many seeds asks about each radius once."""
    world = description["world_name"]
    worlds = catalogue.worlds()
    if world not in worlds:
        return _unknown("world", world, worlds, "")
    missions = catalogue.missions(world)
    if description["mission_name"] not in missions:
        return _unknown("mission", description["mission_name"], missions, " in world " + quoted(world))
    locations = catalogue.locations(world)
    for p in description["procedural_descriptions"]:
        location = p["procedural_location"]
        if location not in locations:
            return _unknown("procedural location", location, locations, " in world " + quoted(world))
        key = (world, location, p["radius"])
        if radii is not None and key in radii:
            continue
        refused = catalogue.refusal(world, location, p["radius"], p["seed"])
        if refused:
            return "the simulator refuses procedural location %s with radius %r and seed %d: %s" \
                % (quoted(location), p["radius"], p["seed"], refused)
        if radii is not None:
            radii.add(key)
    return None


def check(catalogue, descriptions, places, source):
    """Raises CampaignError naming the first description the simulator
    would not take, where it is in `source`, and why."""
    radii = set()
    for description, place in zip(descriptions, places):
        found = problem(catalogue, description, radii)
        if found:
            raise CampaignError("%s: %s: %s" % (source, place, found))
