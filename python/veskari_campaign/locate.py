"""Finding the module and the simulator: installed, or in a source
checkout's build tree (VESKARI_BUILD_DIR, default build/); the simulator's
command line for a world's map."""
import glob
import os
import shutil
import sys

from .errors import CampaignError

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def source_checkout():
    """The repository root when this package runs from python/ of a source
    checkout, else None."""
    root = os.path.dirname(os.path.dirname(PACKAGE_DIR))
    if os.path.basename(os.path.dirname(PACKAGE_DIR)) == "python" and \
            os.path.isfile(os.path.join(root, "sim", "CMakeLists.txt")):
        return root
    return None


def _build_dir(root):
    return os.path.join(root, os.environ.get("VESKARI_BUILD_DIR", "build"))


def import_veskari():
    """Imports the module as this interpreter finds it, else from the source
    checkout's build tree. Returns the module."""
    try:
        import veskari
        return veskari
    except ImportError as first:
        root = source_checkout()
        directory = os.path.join(_build_dir(root), "python") if root else None
        if directory and glob.glob(os.path.join(directory, "veskari*.so")):
            sys.path.insert(0, directory)
            try:
                import veskari
                return veskari
            except ImportError as e:
                first = e
        raise CampaignError("cannot import the veskari module: %s (install it, or set PYTHONPATH "
                            "to the directory that holds it)" % first)


def find_simulator(explicit=None):
    """The veskari-sim to start: the given path, $VESKARI_SIM, the source
    checkout's build, the PATH, then this interpreter's prefix."""
    if explicit:
        path = os.path.abspath(explicit)
        if not os.path.isfile(path) or not os.access(path, os.X_OK):
            raise CampaignError("simulator %s: not an executable file" % explicit)
        return path
    candidates = []
    if os.environ.get("VESKARI_SIM"):
        candidates.append(os.environ["VESKARI_SIM"])
    root = source_checkout()
    if root:
        candidates.append(os.path.join(_build_dir(root), "sim", "veskari-sim"))
    on_path = shutil.which("veskari-sim")
    if on_path:
        candidates.append(on_path)
    candidates.append(os.path.join(sys.prefix, "bin", "veskari-sim"))
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise CampaignError("veskari-sim not found (looked at %s): pass --simulator PATH or set "
                        "VESKARI_SIM" % ", ".join(candidates))


def describe_world_command(simulator, world, procedural):
    """The simulator's command line that prints a world's geometry with the
    given procedural content, (location, radius, seed) triples: each radius
    as the 32-bit float the module sends, so the map shows what was flown."""
    import numpy
    command = [simulator, "--describe-world", world]
    for location, radius, seed in procedural:
        command += ["--procedural", "%s:%r:%d" % (location, float(numpy.float32(radius)), seed)]
    return command
