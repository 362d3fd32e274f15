"""What the campaign tests share: paths, descriptions, a sequential
reference run, the campaign command, and a look at the processes it left."""
import glob
import json
import os
import signal
import subprocess
import sys
import time

import psutil
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import build_tree  # noqa: E402

MODULE_DIR = build_tree.module_dir()
PACKAGE_PARENT = os.path.join(REPO, "python")
SIM = build_tree.sim_binary()
ALGORITHMS = os.path.join(HERE, "campaign_algorithms.py")
PYTHON = sys.executable

if PACKAGE_PARENT not in sys.path:
    sys.path.insert(0, PACKAGE_PARENT)

needs_sim = pytest.mark.skipif(not os.access(SIM, os.X_OK),
                               reason="veskari-sim is not built at %s" % SIM)

RUNTIME_KEYS = ("AlgorithmRuntimeMean", "AlgorithmRuntimeSTD")


def grid(seeds=2, trials=1, far=True, near=True):
    """Near missions (open field, completes) and far ones (forest, collides
    with the straight flight), several seeds each."""
    missions = []
    if near:
        missions.append({"world_name": "open_field", "mission_name": "short_hop",
                         "procedural_locations": [{"procedural_location": "field_center", "radius": 30}]})
    if far:
        missions.append({"world_name": "forest", "mission_name": "cross_forest",
                         "procedural_locations": [{"procedural_location": "clearing", "radius": 20.5}]})
    return {"missions": missions, "seeds": {"from": 1, "to": seeds}, "trials": trials}


def own_world(directory, name="my_field"):
    """A worlds folder of one world of our own, the open field renamed:
    (folder, the world file, the world)."""
    worlds = os.path.join(str(directory), "worlds")
    os.makedirs(worlds)
    world = load(os.path.join(REPO, "sim", "worlds", "open_field.json"))
    world["name"] = name
    return worlds, write_json(os.path.join(worlds, name + ".json"), world), world


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)
    return str(path)


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join([PACKAGE_PARENT, MODULE_DIR] +
                                      ([e["PYTHONPATH"]] if e.get("PYTHONPATH") else []))
    e["VESKARI_SIM"] = SIM
    e.pop("VESKARI_CAMPAIGN_CHILD", None)
    return e


def command(algorithm, descriptions, out, *extra):
    return [PYTHON, "-m", "veskari_campaign", "run", "--algorithm", "%s:%s" % (ALGORITHMS, algorithm),
            "--descriptions", str(descriptions), "--out", str(out), *extra]


def run_cli(algorithm, descriptions, out, *extra, cwd=None, timeout=240):
    done = subprocess.run(command(algorithm, descriptions, out, *extra), env=env(), cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    return done


def start_cli(algorithm, descriptions, out, *extra, cwd=None):
    return subprocess.Popen(command(algorithm, descriptions, out, *extra), env=env(), cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def sequential(descriptions, out_dir, algorithm="Straight", lockstep=0.02):
    """All descriptions in one algorithm instance and one `run`, against one
    simulator: what a user without campaigns does. Returns the document."""
    sys.path.insert(0, HERE)
    import campaign_algorithms
    from veskari_campaign.veskari_module import build_description
    sim = subprocess.Popen([SIM, "--port", "0", "--lockstep", repr(lockstep)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(sim.stdout.readline().rsplit(":", 1)[1])
        instance = getattr(campaign_algorithms, algorithm)("127.0.0.1", port)
        for d in descriptions:
            instance.add_benchmarking_description(build_description(d))
        instance.run(str(out_dir))
        del instance
    finally:
        sim.terminate()
        sim.wait()
        sim.stdout.close()
    (path,) = glob.glob(os.path.join(str(out_dir), "Veskari_*.json"))
    with open(path) as f:
        return json.load(f), path


def without_runtimes(document):
    """The document with the module's runtime figures blanked: the only part
    that depends on the machine's speed."""
    document = json.loads(json.dumps(document))
    for description in document["Benchmarks"]:
        for trial in description["Results"]:
            for key in RUNTIME_KEYS:
                trial[key] = None
    return document


def manifest_of(out):
    """The campaign's manifest as folder.py reads it back, its runs and
    every description's entry included: the JSON form."""
    from veskari_campaign.folder import CampaignFolder
    folder = CampaignFolder(str(out))
    return folder.read_manifest(folder.read_records()[0]).to_json()


def snapshot(directory):
    """{path under directory: bytes} of every file in it."""
    return {os.path.relpath(os.path.join(d, f), str(directory)): open(os.path.join(d, f), "rb").read()
            for d, _, files in os.walk(str(directory)) for f in files}


def load(path):
    with open(str(path)) as f:
        return json.load(f)


def processes_under(directory):
    """Processes (other than this one) whose working directory or command
    line lies in `directory`: the runners and simulators a campaign there
    started."""
    directory = str(directory)
    found = []
    for p in psutil.process_iter(["pid", "cmdline"]):
        if p.pid == os.getpid():
            continue
        try:
            cwd = p.cwd()
            cmdline = " ".join(p.info["cmdline"] or [])
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            continue
        if cwd.startswith(directory) or directory in cmdline:
            found.append(p)
    return found


def wait_gone(directory, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        left = processes_under(directory)
        if not left:
            return []
        time.sleep(0.1)
    return processes_under(directory)


def wait_for(predicate, seconds=60, what="condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def kill_tree(process):
    try:
        children = psutil.Process(process.pid).children(recursive=True)
    except psutil.NoSuchProcess:
        children = []
    for p in [process] + children:
        try:
            os.kill(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _matches(process, test):
    try:
        return test(process.name(), process.cmdline())
    except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
        return False


def simulators_under(directory):
    """The simulators serving runners (not a short-lived `--version` probe,
    nor the driver's check of the descriptions)."""
    def serving(p):
        try:
            return "veskari_campaign.runner" in " ".join(p.parent().cmdline())
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess, AttributeError):
            return False
    return [p for p in processes_under(directory)
            if _matches(p, lambda name, cmd: name == "veskari-sim" and "--lockstep" in cmd)
            and serving(p)]


def runners_under(directory):
    return [p for p in processes_under(directory)
            if _matches(p, lambda name, cmd: "veskari_campaign.runner" in " ".join(cmd))]
