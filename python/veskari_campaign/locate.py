"""Where this package runs from: installed, or from python/ of a source
checkout, whose build tree holds the module and the simulator. The build
tree's rule (VESKARI_BUILD_DIR, else build/) is the checkout's own
tools/build_tree.py, which the scripts and tests ask too."""
import importlib.util
import os

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def source_checkout():
    """The repository root when this package runs from python/ of a source
    checkout, else None."""
    root = os.path.dirname(os.path.dirname(PACKAGE_DIR))
    if os.path.basename(os.path.dirname(PACKAGE_DIR)) == "python" and \
            os.path.isfile(os.path.join(root, "sim", "CMakeLists.txt")) and \
            os.path.isfile(os.path.join(root, "tools", "build_tree.py")):
        return root
    return None


def checkout_build_dir():
    """The source checkout's build tree, or None when installed."""
    root = source_checkout()
    if root is None:
        return None
    spec = importlib.util.spec_from_file_location("veskari_build_tree",
                                                  os.path.join(root, "tools", "build_tree.py"))
    build_tree = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(build_tree)
    return build_tree.build_dir()


def find_simulator(explicit=None):
    """The veskari-sim to start (see simulator.find)."""
    from . import simulator
    return simulator.find(explicit, None if explicit else checkout_build_dir())


def python_command():
    """This interpreter as the first words of a command that works from any
    folder: its absolute path, after PYTHONPATH=... naming this package's
    parent and the module's folder where they are not installed where the
    interpreter looks by itself."""
    import site
    import sys
    own = {os.path.realpath(p) for p in site.getsitepackages() + [site.getusersitepackages()]}
    folders = [os.path.dirname(PACKAGE_DIR)]
    veskari = sys.modules.get("veskari")
    if getattr(veskari, "__file__", None):
        folders.append(os.path.dirname(os.path.abspath(veskari.__file__)))
    paths = list(dict.fromkeys(f for f in folders if os.path.realpath(f) not in own))
    return (["PYTHONPATH=" + os.pathsep.join(paths)] if paths else []) + [sys.executable]
