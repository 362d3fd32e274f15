"""The module entry: import on the interpreter the module was built for, and
the version guard that refuses every other interpreter."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys

import pytest


def built_module(module_dir):
    found = glob.glob(os.path.join(module_dir, "veskari*.so"))
    if not found:
        pytest.skip("module not built in %s" % module_dir)
    return found[0]


def built_for(module_path):
    """'3.11' for veskari.cpython-311-x86_64-linux-gnu.so."""
    match = re.search(r"\.cpython-(\d)(\d+)", os.path.basename(module_path))
    assert match, module_path
    return "%s.%s" % match.groups()


def pyenv_interpreters():
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE,
                              universal_newlines=True).stdout.strip()
    root = root or os.path.expanduser("~/.pyenv")
    found = []
    for path in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))):
        version = os.path.basename(os.path.dirname(os.path.dirname(path)))
        if re.fullmatch(r"3\.\d+\.\d+", version):
            found.append((version, path))
    return found


def run(python, code, cwd):
    # -S and -E: the other interpreter sees only the copied module, not ours.
    return subprocess.run([python, "-S", "-E", "-c", code], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)


# Imports the copied module and reports the outcome as JSON on stdout.
PROBE = """
import json, os, sys
sys.path.insert(0, os.getcwd())
if {lazy}:
    sys.setdlopenflags(os.RTLD_LAZY)
try:
    import veskari
    outcome = {{"imported": True}}
except ImportError as error:
    outcome = {{"imported": False, "message": str(error)}}
outcome["version"] = sys.version
print(json.dumps(outcome))
"""


def guard_message(built, version):
    return ("Python version mismatch: module was compiled for Python %s, but the interpreter "
            "version is incompatible: %s." % (built, version))


def test_import_succeeds_on_the_built_for_interpreter(module_dir):
    module = built_module(module_dir)
    code = ("import sys, os; sys.path.insert(0, %r); import veskari; "
            "print(veskari.__name__, 'numpy' in sys.modules, len(os.listdir('/proc/self/task')))"
            % module_dir)
    result = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert result.returncode == 0, result.stderr
    name, numpy_loaded, threads = result.stdout.split()
    assert name == "veskari"
    assert numpy_loaded == "False"  # numpy waits for the first vector
    assert threads == "1"  # import starts no thread
    assert "%d.%d" % sys.version_info[:2] == built_for(module)


OTHERS = [(v, p) for v, p in pyenv_interpreters()]


@pytest.mark.skipif(not OTHERS, reason="no other CPython 3 interpreter under pyenv")
@pytest.mark.parametrize("version,python", OTHERS, ids=[v for v, _ in OTHERS])
def test_another_interpreter_is_refused_with_the_guard_message(version, python, module_dir, tmp_path):
    module = built_module(module_dir)
    built = built_for(module)
    if version.startswith(built + ".") or version == built:
        pytest.skip("same version as the module's")
    shutil.copy(module, str(tmp_path / "veskari.so"))

    # With lazy binding the entry always runs, so the guard speaks for every
    # version, older ones included.
    lazy = run(python, PROBE.format(lazy=True), str(tmp_path))
    assert lazy.returncode == 0, lazy.stderr
    outcome = json.loads(lazy.stdout)
    assert outcome == {"imported": False, "message": guard_message(built, outcome["version"]),
                       "version": outcome["version"]}

    # With the interpreter's own immediate binding, an interpreter that lacks
    # a C-API function the module calls (older ones, and 3.13 for a few
    # private ones) fails in the dynamic loader before the entry can run; any
    # other gets the guard's message.
    eager = run(python, PROBE.format(lazy=False), str(tmp_path))
    assert eager.returncode == 0, eager.stderr
    outcome = json.loads(eager.stdout)
    assert not outcome["imported"]
    if "undefined symbol" not in outcome["message"]:
        assert outcome["message"] == guard_message(built, outcome["version"])
