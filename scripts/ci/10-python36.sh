#!/usr/bin/env bash
# The module's own interpreter: where pyenv has a CPython 3.6, build the module
# for it, show that it imports there (numpy not needed for the import), and
# that another interpreter refuses that build with the version guard's message.
set -euo pipefail
cd "$(dirname "$0")/../.."

PYENV_ROOT=${PYENV_ROOT:-$( (pyenv root) 2>/dev/null || echo "$HOME/.pyenv")}
PY36=$(ls -d "$PYENV_ROOT"/versions/3.6.*/bin/python3.6 2>/dev/null | sort -V | tail -n 1 || true)
if [[ -z "$PY36" ]]; then
  echo "SKIP python36: no CPython 3.6 under $PYENV_ROOT/versions, so the 3.6 build is not checked"
  exit 0
fi
# Debian's interpreter, and 3.7 (the next version) where pyenv has it.
OTHERS=(/usr/bin/python3)
PY37=$(ls -d "$PYENV_ROOT"/versions/3.7.*/bin/python3.7 2>/dev/null | sort -V | tail -n 1 || true)
[[ -n "$PY37" ]] && OTHERS+=("$PY37")
BUILD_DIR=build-py36

echo "building the module for $("$PY36" -c 'import sys; print(sys.version.split()[0])') ($PY36)"
# The preset names the usual pyenv path; the interpreter found above wins.
cmake --preset py36 -DPython_EXECUTABLE="$PY36" >/dev/null
cmake --build --preset py36 -j"$(nproc)"
MODULE=$(ls "$BUILD_DIR"/python/veskari*.so)
echo "built $MODULE"

# Imports on 3.6, with numpy nowhere to be found.
"$PY36" - "$BUILD_DIR/python" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import veskari
assert "numpy" not in sys.modules, "import loaded numpy"
try:
    import numpy  # noqa: F401
except ImportError:
    pass
else:
    raise SystemExit("numpy is installed for this interpreter: the check needs one without it")
names = sorted(n for n in vars(veskari) if not n.startswith("__"))
print("3.6: import veskari ok without numpy; classes: %s" % (", ".join(names) or "(none yet)"))
PY

# Other interpreters load the same file under the plain name and are refused.
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
cp "$MODULE" "$TMP/veskari.so"
for OTHER in "${OTHERS[@]}"; do
"$OTHER" - "$TMP" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
expected = ("Python version mismatch: module was compiled for Python 3.6, "
            "but the interpreter version is incompatible: %s." % sys.version)
try:
    import veskari  # noqa: F401
except ImportError as error:
    if str(error) != expected:
        raise SystemExit("unexpected ImportError: %r\nexpected: %r" % (str(error), expected))
    print("%s: refused with: %s" % (sys.version.split()[0], error))
else:
    raise SystemExit("the 3.6 build imported on %s" % sys.version.split()[0])
PY
done
echo "python36: ok (3.6 build imports without numpy; refused elsewhere)"
