#!/usr/bin/env bash
# CI stage: installing the module.
#  1. pip, offline, into a throwaway venv that sees Debian's packages: the wheel
#     holds the module and veskari.pyi, and the venv imports it from elsewhere.
#  2. cmake --install of the CMake tree that pip's build configured for the
#     venv's interpreter: module and stub land in the venv's site directory.
#  3. cmake --install of the suite's build (if configured) into a DESTDIR:
#     module and stub land together, and that tree imports; veskari-sim lands
#     in bin/ and serves the worlds installed with it, not the source tree's.
# pip's CMake tree lives in build-pip/ and is kept, so reruns only rebuild
# what changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
PYTHON=${PYTHON:-/usr/bin/python3}
SUITE_BUILD=$("$PYTHON" tools/build_tree.py)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# The machine's pip configuration (extra package sources) plays no part.
export PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
unset PYTHONPATH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "50-install: $*" >&2; exit 1; }

# Both files in one directory, nothing else of ours beside them.
check_pair() {
  local dir=$1
  compgen -G "$dir/veskari*.so" >/dev/null || fail "no veskari*.so in $dir"
  [[ -f $dir/veskari.pyi ]] || fail "no veskari.pyi beside the module in $dir"
  cmp -s "$dir/veskari.pyi" "$REPO/src/python/veskari.pyi" || fail "$dir/veskari.pyi differs from the source"
}

# Imported from a directory that holds no copy of the module.
check_import() {
  local python=$1 expected_dir=$2
  local where
  where=$(cd "$work" && "$python" -c 'import os, veskari; assert len([n for n in vars(veskari) if not n.startswith("__")]) == 16; print(os.path.dirname(veskari.__file__))')
  [[ $where == "$expected_dir" ]] || fail "imported from $where, expected $expected_dir"
}

# The campaign package imported from beside the module, not from the source
# tree, with its data: the descriptions' schema and the report's templates.
check_campaign() {
  local python=$1 expected_dir=$2
  local where
  where=$(cd "$work" && "$python" -c 'import os, veskari_campaign
from veskari_campaign.report import page
veskari_campaign.parse_descriptions([{"world_name": "w", "mission_name": "m", "trials": 1}])
page._environment().get_template("index.html")
print(os.path.dirname(os.path.dirname(veskari_campaign.__file__)))')
  [[ $where == "$expected_dir" ]] || fail "veskari_campaign imported from $where, expected $expected_dir"
}

echo "--- pip install into a venv, offline"
"$PYTHON" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
site=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
"$venv_python" -m pip install --quiet --no-build-isolation --no-index "$REPO"
check_pair "$site"
check_import "$venv_python" "$site"
check_campaign "$venv_python" "$site"
# The simulator with its worlds, where it looks for them: share/ beside bin/.
[[ -x $work/venv/bin/veskari-sim ]] || fail "pip did not install bin/veskari-sim"
(cd "$work" && "$work/venv/bin/veskari-sim" --describe-world forest >/dev/null) ||
  fail "the pip-installed veskari-sim does not find its worlds"
"$venv_python" -m pip uninstall --quiet --yes veskari
compgen -G "$site/veskari*" >/dev/null && fail "pip uninstall left $(ls "$site"/veskari*)"

echo "--- cmake --install into the venv's site directory"
pip_tree=$REPO/build-pip/cmake-$("$venv_python" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')
cmake --install "$pip_tree" --component python >/dev/null
check_pair "$site"
check_import "$venv_python" "$site"
check_campaign "$venv_python" "$site"

if [[ -f $SUITE_BUILD/CMakeCache.txt ]]; then
  echo "--- cmake --install of $SUITE_BUILD into a DESTDIR"
  suite_python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$SUITE_BUILD/CMakeCache.txt")
  DESTDIR=$work/stage cmake --install "$SUITE_BUILD" --component python >/dev/null
  shopt -s globstar nullglob
  modules=("$work"/stage/**/veskari*.so)
  ((${#modules[@]} == 1)) || fail "expected one module under the DESTDIR, found ${#modules[@]}"
  staged=$(dirname "${modules[0]}")
  check_pair "$staged"
  (cd "$work" && PYTHONPATH=$staged "$suite_python" -c 'import veskari') || fail "staged module does not import"
  [[ -f $staged/veskari_campaign/__main__.py ]] || fail "no veskari_campaign beside the staged module"
  [[ -f $staged/veskari_campaign/report/build.py ]] || fail "no veskari_campaign.report beside the staged module"
  [[ -f $staged/veskari_campaign/descriptions.schema.json && -f $staged/veskari_campaign/report/templates/index.html ]] ||
    fail "no descriptions schema or report template beside the staged module"

  if [[ -x $SUITE_BUILD/sim/veskari-sim ]]; then
    echo "--- cmake --install of veskari-sim into a DESTDIR"
    DESTDIR=$work/sim-stage cmake --install "$SUITE_BUILD" --component sim >/dev/null
    sims=("$work"/sim-stage/**/bin/veskari-sim)
    ((${#sims[@]} == 1)) || fail "expected one bin/veskari-sim under the DESTDIR, found ${#sims[@]}"
    # The simulator names its worlds by its own resolved path.
    worlds=$(cd "$(dirname "${sims[0]}")/../share/veskari/worlds" && pwd -P) || fail "no share/veskari/worlds beside bin/"
    compgen -G "$worlds/*.json" >/dev/null || fail "no worlds installed in $worlds"
    # Started from elsewhere, it says where its worlds come from, then serves.
    (cd "$work" && exec "${sims[0]}" --port 0 >"$work/sim.out" 2>"$work/sim.err") &
    sim_pid=$!
    for _ in $(seq 100); do
      grep -q "listening on" "$work/sim.out" 2>/dev/null && break
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    grep -qF " worlds from $worlds," "$work/sim.err" ||
      fail "installed veskari-sim did not serve $worlds: $(cat "$work/sim.err")"
  fi
fi
echo "50-install: ok"
