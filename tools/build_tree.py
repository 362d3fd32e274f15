"""Where the build tree is: the one rule that the scripts, the tests, the
simulator's tests, the examples, the benchmarks and the campaign package
(run from a checkout) share. The scripts ask `python3 tools/build_tree.py`,
which prints it.

VESKARI_BUILD_DIR names the tree, as an absolute path or one relative to the
repository root, so that every caller finds the same tree from any working
directory. Unset, it is build/, the tree of `cmake --preset default`.
"""
import glob
import os

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_dir():
    return os.path.normpath(os.path.join(REPO, os.environ.get("VESKARI_BUILD_DIR") or "build"))


def module_dir():
    """Where the tree holds the module and its stub."""
    return os.path.join(build_dir(), "python")


def module_built():
    return bool(glob.glob(os.path.join(module_dir(), "veskari*.so")))


def sim_binary():
    return os.path.join(build_dir(), "sim", "veskari-sim")


if __name__ == "__main__":
    print(build_dir())
