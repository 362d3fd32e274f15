"""Reading a campaign's descriptions: the plain list of the module's
description fields, or the grid form that expands to it.

List form, one object per description (``procedural_descriptions`` may be
left out):

    [{"world_name": "forest", "mission_name": "cross_forest", "trials": 3,
      "procedural_descriptions": [{"procedural_location": "clearing", "radius": 20, "seed": 1}]}]

Grid form: every mission times every seed, missions outer, seeds inner. A
mission without procedural locations gives one description, not one per seed.

    {"missions": [{"world_name": "forest", "mission_name": "cross_forest",
                   "procedural_locations": [{"procedural_location": "clearing", "radius": 20}]}],
     "seeds": {"from": 1, "to": 100},
     "trials": 3}

Everything is checked here, before anything starts: a wrong field is a
CampaignError naming the description and the field.
"""
import hashlib
import json
import math

from .errors import CampaignError

INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1

DESCRIPTION_FIELDS = ("world_name", "mission_name", "trials", "procedural_descriptions")
PROCEDURAL_FIELDS = ("procedural_location", "radius", "seed")
GRID_FIELDS = ("missions", "seeds", "trials")
GRID_MISSION_FIELDS = ("world_name", "mission_name", "procedural_locations", "trials")
GRID_LOCATION_FIELDS = ("procedural_location", "radius")


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


def _check_object(value, where, allowed, required):
    if not isinstance(value, dict):
        raise CampaignError("%s: expected an object, got %s" % (where, _kind(value)))
    unknown = [k for k in value if k not in allowed]
    if unknown:
        raise CampaignError("%s: unknown field '%s' (allowed: %s)"
                            % (where, unknown[0], ", ".join(allowed)))
    for key in required:
        if key not in value:
            raise CampaignError("%s: missing field '%s'" % (where, key))


def _kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "a list"
    return "an object"


def _text(value, where):
    if not isinstance(value, str):
        raise CampaignError("%s must be a string, got %s" % (where, _kind(value)))
    return value


def _int32(value, where, minimum=INT32_MIN):
    if not _is_int(value) or not minimum <= value <= INT32_MAX:
        raise CampaignError("%s must be an integer from %d to %d, got %s"
                            % (where, minimum, INT32_MAX, json.dumps(value)))
    return value


def _radius(value, where):
    if not _is_number(value) or value < 0:
        raise CampaignError("%s must be a number of metres, 0 or more, got %s"
                            % (where, json.dumps(value)))
    return float(value)


def _procedural(value, where):
    _check_object(value, where, PROCEDURAL_FIELDS, PROCEDURAL_FIELDS)
    return {
        "procedural_location": _text(value["procedural_location"], where + ".procedural_location"),
        "radius": _radius(value["radius"], where + ".radius"),
        "seed": _int32(value["seed"], where + ".seed"),
    }


def check_description(value, where):
    """One description object, checked and normalised (radius as float,
    procedural_descriptions always present)."""
    _check_object(value, where, DESCRIPTION_FIELDS, ("world_name", "mission_name", "trials"))
    entries = value.get("procedural_descriptions", [])
    if not isinstance(entries, list):
        raise CampaignError("%s.procedural_descriptions must be a list, got %s"
                            % (where, _kind(entries)))
    return {
        "world_name": _text(value["world_name"], where + ".world_name"),
        "mission_name": _text(value["mission_name"], where + ".mission_name"),
        "trials": _int32(value["trials"], where + ".trials", minimum=0),
        "procedural_descriptions": [_procedural(e, "%s.procedural_descriptions[%d]" % (where, i))
                                    for i, e in enumerate(entries)],
    }


def _seeds(value):
    if isinstance(value, list):
        if not value:
            raise CampaignError("grid: 'seeds' is an empty list")
        return [_int32(s, "grid: seeds[%d]" % i) for i, s in enumerate(value)]
    _check_object(value, "grid: seeds", ("from", "to"), ("from", "to"))
    first, last = _int32(value["from"], "grid: seeds.from"), _int32(value["to"], "grid: seeds.to")
    if last < first:
        raise CampaignError("grid: seeds.to (%d) is below seeds.from (%d)" % (last, first))
    if last - first >= 1000000:
        raise CampaignError("grid: more than a million seeds")
    return list(range(first, last + 1))


def expand_grid(grid):
    _check_object(grid, "grid", GRID_FIELDS, ("missions", "trials"))
    trials = _int32(grid["trials"], "grid: trials", minimum=0)
    missions = grid["missions"]
    if not isinstance(missions, list) or not missions:
        raise CampaignError("grid: 'missions' must be a non-empty list")
    seeds = _seeds(grid["seeds"]) if "seeds" in grid else None
    out = []
    for m, mission in enumerate(missions):
        where = "grid: missions[%d]" % m
        _check_object(mission, where, GRID_MISSION_FIELDS, ("world_name", "mission_name"))
        locations = mission.get("procedural_locations", [])
        if not isinstance(locations, list):
            raise CampaignError("%s.procedural_locations must be a list" % where)
        checked = []
        for i, location in enumerate(locations):
            w = "%s.procedural_locations[%d]" % (where, i)
            _check_object(location, w, GRID_LOCATION_FIELDS, GRID_LOCATION_FIELDS)
            checked.append((_text(location["procedural_location"], w + ".procedural_location"),
                            _radius(location["radius"], w + ".radius")))
        if checked and seeds is None:
            raise CampaignError("%s has procedural locations but the grid has no 'seeds'" % where)
        base = {
            "world_name": _text(mission["world_name"], where + ".world_name"),
            "mission_name": _text(mission["mission_name"], where + ".mission_name"),
            "trials": _int32(mission.get("trials", trials), where + ".trials", minimum=0),
        }
        for seed in (seeds if checked else [None]):
            d = dict(base)
            d["procedural_descriptions"] = [
                {"procedural_location": name, "radius": radius, "seed": seed}
                for name, radius in checked]
            out.append(d)
    return out


def parse_descriptions(value, source="descriptions"):
    """The checked, expanded list from already parsed JSON."""
    if isinstance(value, dict):
        try:
            return expand_grid(value)
        except CampaignError as e:
            raise CampaignError("%s: %s" % (source, e))
    if not isinstance(value, list):
        raise CampaignError("%s: expected a list of descriptions or a grid object, got %s"
                            % (source, _kind(value)))
    if not value:
        raise CampaignError("%s: the list of descriptions is empty" % source)
    return [check_description(d, "%s: description %d" % (source, i)) for i, d in enumerate(value)]


def load_descriptions(path):
    """Reads, checks and expands a descriptions file. Returns (descriptions,
    sha256 of the file's bytes)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise CampaignError("descriptions file %s: %s" % (path, e.strerror or e))
    try:
        value = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise CampaignError("descriptions file %s: not UTF-8 text" % path)
    except ValueError as e:
        raise CampaignError("descriptions file %s: not valid JSON: %s" % (path, e))
    return parse_descriptions(value, "descriptions file %s" % path), hashlib.sha256(data).hexdigest()


def canonical(descriptions):
    """Bytes that identify a checked list, for descriptions given as data."""
    return json.dumps(descriptions, sort_keys=True, separators=(",", ":")).encode("utf-8")


def label(description):
    """Short human name: world/mission seeds 1,2."""
    seeds = sorted({p["seed"] for p in description["procedural_descriptions"]})
    text = "%s/%s" % (description["world_name"], description["mission_name"])
    if seeds:
        text += " seed " + ",".join(str(s) for s in seeds)
    return text
