#!/usr/bin/env bash
# Installs what building, testing and the examples need, from Debian's packages.
# Runs apt only when something is missing.
set -euo pipefail
PACKAGES=(
  cmake g++ make pkg-config
  pybind11-dev libeigen3-dev nlohmann-json3-dev libmsgpack-cxx-dev libasio-dev libcli11-dev
  libgtest-dev libgmock-dev
  python3 python3-dev python3-numpy python3-pytest python3-msgpack python3-hypothesis
  python3-matplotlib python3-pytest-xdist python3-pytest-timeout
  python3-venv python3-pip python3-setuptools python3-wheel
  # Campaigns: Dask, and the descriptions' JSON Schema.
  python3-distributed python3-psutil python3-jsonschema
  # A Dask cluster's certificates (scripts/cluster-certificates.sh).
  openssl
  # The comparison report (its page is a jinja2 template; ijson streams large
  # results files); chromium opens the page in the report's test.
  python3-pandas python3-scipy python3-jinja2 python3-ijson chromium
  clang libclang-rt-14-dev clang-format
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
