"""What a campaign is, and whether --out may be resumed: the algorithm and
the module as a fresh interpreter imports them (the probe), the campaign's
identity from them, and the first difference from the campaign already in
--out."""
import json
import os
import subprocess
import sys

from . import simulator as sim
from ._util import CHILD_ENV
from .algorithm import describe as describe_reference
from .errors import CampaignError
from .folder import (RECORD, RECORDS, STRAY, Identity, description_fields, module_radius,
                     record_name)
from .messages import OK, ProbeReply, decode

PROBE_SECONDS = 120.0

GUARD_MESSAGE = ("a campaign was started while its algorithm file was being imported: the "
                 "workers import that file to find the class, so the code that starts the "
                 "campaign must sit under `if __name__ == \"__main__\":`")


def own_paths():
    """The driver's sys.path entries beyond the interpreter's own (the
    script's directory, what the script added): the runners of a local
    campaign import the algorithm as this process would."""
    import site
    system = {os.path.realpath(p) for p in [sys.prefix, sys.base_prefix, sys.exec_prefix]}
    system_dirs = set(site.getsitepackages() + [site.getusersitepackages()])
    own = []
    for entry in sys.path:
        path = os.path.realpath(entry or os.getcwd())
        if not os.path.isdir(path) or path in own or entry in system_dirs:
            continue
        if any(path == s or path.startswith(s + os.sep) for s in system):
            continue
        own.append(path)
    return own


def probe(reference, python_path):
    """Imports the module and the algorithm in a fresh interpreter, as the
    runners will: a file that fails to import, or that starts a campaign
    when imported, is reported here, before anything starts. Returns the
    ProbeReply."""
    env = dict(os.environ)
    env[CHILD_ENV] = "1"
    env["PYTHONPATH"] = os.pathsep.join(python_path + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    try:
        done = subprocess.run([sys.executable, "-m", "veskari_campaign.runner", "probe",
                               json.dumps(reference)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=PROBE_SECONDS)
    except subprocess.TimeoutExpired:
        raise CampaignError("algorithm %s: importing it took more than %.0f s"
                            % (describe_reference(reference), PROBE_SECONDS))
    lines = done.stdout.decode("utf-8", "replace").strip().splitlines()
    try:
        reply = decode(ProbeReply, lines[-1])
    except (IndexError, ValueError, TypeError):
        tail = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise CampaignError("algorithm %s: importing it ended the interpreter (status %s)%s"
                            % (describe_reference(reference), done.returncode,
                               ": " + tail[-1] if tail else ""))
    if reply.status != OK:
        message = reply.error or "cannot be imported"
        if CHILD_ENV in message or GUARD_MESSAGE in message:
            message = "algorithm %s: %s" % (describe_reference(reference), GUARD_MESSAGE)
        raise CampaignError(message)
    if reply.python != sys.version:
        # Runners start sys.executable; it must be this very interpreter.
        raise CampaignError("sys.executable (%s) is another Python than the one running the "
                            "campaign (%s): start it with the interpreter's full path"
                            % (sys.executable, sys.version.split()[0]))
    return reply


def campaign_worlds(settings, worlds_dir):
    """The manifest's record of the world files the descriptions fly in:
    {"dir", "files": {name: WorldFile's JSON form}}, {} when unknown."""
    if not worlds_dir:
        return {}
    used = {d["world_name"] for d in settings.descriptions}
    files = sim.world_files(worlds_dir)
    return {"dir": worlds_dir, "files": {name: files[name].to_json()
                                          for name in sorted(used) if name in files}}


def campaign_identity(probe_reply, settings, worlds=None):
    """`worlds`: campaign_worlds' record, {} when unknown."""
    files = (worlds or {}).get("files")
    return Identity(algorithm_class=probe_reply.algorithm["class"],
                    algorithm_sha256=probe_reply.algorithm["sha256"],
                    descriptions_sha256=settings.descriptions_sha256,
                    module_sha256=probe_reply.module["sha256"], lockstep=settings.lockstep,
                    latency=settings.latency.text if settings.latency else None,
                    latency_sha256=settings.latency.sha256 if settings.latency else None,
                    worlds={name: f["sha256"] for name, f in files.items()} if files else None)


def _worlds_changed(old, new_identity, new_worlds):
    before, now = old.identity.worlds or {}, new_identity.worlds or {}
    for name in sorted(set(before) & set(now)):
        if before[name] == now[name]:
            continue
        old_file = (old.worlds or {}).get("files", {}).get(name)
        new_file = (new_worlds or {}).get("files", {}).get(name)
        detail = ""
        if old_file and new_file:
            detail = "%s: %s; " % (new_file["file"], sim.world_changes(
                sim.WorldFile.from_json(old_file), sim.WorldFile.from_json(new_file)))
        return "the world '%s' changed (%ssha256 %s -> %s)" % (name, detail, before[name][:12],
                                                               now[name][:12])
    return None


def _descriptions_changed(old_descriptions, descriptions):
    if len(old_descriptions) != len(descriptions):
        return "%d -> %d descriptions" % (len(old_descriptions), len(descriptions))
    for i, (a, b) in enumerate(zip(old_descriptions, descriptions)):
        fields = [k for k in b if a.get(k) != b[k]]
        if fields:
            return "description %d, %s: %s -> %s" % (
                i, fields[0], json.dumps(a.get(fields[0])), json.dumps(b[fields[0]]))
    return "the order of the descriptions"


def what_changed(old, new, descriptions, simulator=None, worlds=None):
    """One line saying what differs from the campaign in --out (its
    Manifest `old`), or None. `new` is this run's Identity, `simulator`
    its simulator.Identity when known here, `worlds` campaign_worlds'
    record of this run."""
    o = old.identity
    if o.algorithm_class != new.algorithm_class:
        return "the algorithm class changed (%s -> %s)" % (o.algorithm_class, new.algorithm_class)
    if o.algorithm_sha256 != new.algorithm_sha256:
        return "the algorithm file changed (sha256 %s -> %s)" % (
            str(o.algorithm_sha256)[:12], str(new.algorithm_sha256)[:12])
    if o.descriptions_sha256 != new.descriptions_sha256:
        detail = _descriptions_changed([e.description or {} for e in old.descriptions],
                                       [description_fields(d) for d in descriptions])
        return "the descriptions changed (%s)" % detail
    if o.module_sha256 != new.module_sha256:
        return "the veskari module build changed (sha256 %s -> %s)" % (
            str(o.module_sha256)[:12], str(new.module_sha256)[:12])
    if o.lockstep != new.lockstep:
        return "the lockstep step changed (%s -> %s)" % (o.lockstep, new.lockstep)
    if o.latency != new.latency:
        return "the latency changed (%s -> %s)" % (o.latency or "none", new.latency or "none")
    if o.latency_sha256 != new.latency_sha256:
        return "the latency's distribution file changed (sha256 %s -> %s)" % (
            str(o.latency_sha256)[:12], str(new.latency_sha256)[:12])
    old_sim = old.simulator.sha256
    if simulator is not None and old_sim not in (None, simulator.sha256):
        return "the simulator build changed (sha256 %s -> %s)" % (old_sim[:12], simulator.sha256[:12])
    return _worlds_changed(old, new, worlds)


def _short(value):
    return str(value)[:12] if isinstance(value, str) and len(value) == 64 else json.dumps(value)


def _identity_differs(theirs, ours, world):
    """'its algorithm class is A, this campaign's B' for the first field
    of a record's Identity that differs from the campaign's, or None."""
    for name, what in (("algorithm_class", "algorithm class"),
                       ("algorithm_sha256", "algorithm file's sha256"),
                       ("descriptions_sha256", "descriptions' sha256"),
                       ("module_sha256", "veskari module build's sha256"),
                       ("lockstep", "lockstep step"),
                       ("latency", "latency"),
                       ("latency_sha256", "latency distribution file's sha256")):
        a, b = getattr(theirs, name), getattr(ours, name)
        if a != b:
            return "its %s is %s, this campaign's %s" % (what, _short(a), _short(b))
    a, b = (theirs.worlds or {}).get(world), (ours.worlds or {}).get(world)
    if a is not None and b is not None and a != b:
        return "its world '%s' has sha256 %s, this campaign's %s" % (world, a[:12], b[:12])
    return None


def _description_differs(theirs, ours):
    """The first field in which a record's description differs from the
    campaign's, as 'its seed of procedural location 0 is 11, this
    campaign's 1', or None."""
    if not isinstance(theirs, dict):
        return "it holds no description"
    for key in ("world_name", "mission_name", "trials"):
        if theirs.get(key) != ours[key]:
            return "its %s is %s, this campaign's %s" % (key, json.dumps(theirs.get(key)),
                                                         json.dumps(ours[key]))
    a, b = theirs.get("procedural_descriptions"), ours["procedural_descriptions"]
    if not isinstance(a, list) or len(a) != len(b):
        return "its procedural_descriptions are %s, this campaign's %s" % (json.dumps(a),
                                                                          json.dumps(b))
    for n, (p, q) in enumerate(zip(a, b)):
        for key in ("procedural_location", "radius", "seed"):
            if not isinstance(p, dict) or p.get(key) != q[key]:
                return "its %s of procedural location %d is %s, this campaign's %s" % (
                    key.replace("procedural_", ""), n, json.dumps(p.get(key) if isinstance(p, dict)
                                                                  else p), json.dumps(q[key]))
    return None


def _document_differs(document, description):
    """Whether the record's results document is of its description: the
    report and results.json read the one, trials.csv the other."""
    try:
        located = [{"procedural_location": p["Location"], "radius": module_radius(p["Radius"]),
                    "seed": p["Seed"]} for p in document.get("ProceduralGenerationSettings", [])]
        theirs = {"world_name": document["WorldName"], "mission_name": document["MissionName"],
                  "trials": document["Trials"], "procedural_descriptions": located}
    except (KeyError, TypeError, ValueError, AttributeError):
        return "its results document is not of a description"
    ours = dict(description, procedural_descriptions=[
        dict(p, radius=module_radius(p["radius"])) for p in description["procedural_descriptions"]])
    differs = _description_differs(theirs, ours)
    return differs and "in its results document " + differs


def record_differs(record, identity, description, simulator_sha256=None):
    """Why a finished description's Record may not be kept by this
    campaign (its Identity `identity`, `description` the checked
    description at the record's index, `simulator_sha256` the campaign's
    simulator build where known), or None. A record of the first format
    carries no identity: the manifest it came with vouches for it."""
    differs = _description_differs(record.description, description_fields(description)) or \
        _document_differs(record.document, description_fields(description))
    if differs:
        return differs
    if record.identity is not None:
        differs = _identity_differs(record.identity, identity, description["world_name"])
        if differs:
            return differs
    theirs = (record.simulator or {}).get("sha256") if isinstance(record.simulator, dict) else None
    if theirs and simulator_sha256 and theirs != simulator_sha256:
        return "its simulator build's sha256 is %s, this campaign's %s" % (theirs[:12],
                                                                         simulator_sha256[:12])
    return None


def records_differ(folder, identity, descriptions, manifest=None, simulator=None):
    """One line saying why the records in --out cannot be resumed by this
    campaign (`manifest` the one found there, None when there is none;
    `simulator` this run's simulator.Identity where known), or None. Reads,
    changes nothing."""
    simulator_sha256 = (manifest.simulator.sha256 if manifest is not None else None) or \
        (simulator.sha256 if simulator is not None else None)
    differs = None
    # One record at a time; a damaged one is not of any campaign: it runs again.
    for kind, key, value in folder.each_record(len(descriptions)):
        if kind == STRAY:
            differs = "%s %s" % (os.path.relpath(key, folder.out), value)
        elif kind == RECORD and manifest is None and value.identity is None:
            differs = "%s carries no campaign identity (written by an older version)" % (
                os.path.join(RECORDS, record_name(key)))
        elif kind == RECORD:
            why = record_differs(value, identity, descriptions[key], simulator_sha256)
            if why:
                differs = "%s is not of this campaign's description %d: %s" % (
                    os.path.join(RECORDS, record_name(key)), key, why)
        if differs:
            break
    if manifest is None:
        held = folder.holds_records()
        if not held:
            return None
        return "it holds %d record%s but no manifest.json (what ran before is unknown)%s" % (
            held, "" if held == 1 else "s", "; " + differs if differs else "")
    return differs
