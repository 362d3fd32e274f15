#!/usr/bin/env bash
# Makes what a Dask cluster's TLS needs, into DIR:
#   ca.pem    the cluster's own certificate authority
#   cert.pem  the certificate every scheduler, worker and driver presents
#   key.pem   its key (mode 600)
# Dask checks that a peer's certificate is signed by ca.pem, not its host
# name, so one certificate serves every machine and the driver; whoever
# holds key.pem can join the cluster and submit work. The authority's own
# key is deleted once it has signed: nothing else can ever be signed by it,
# and new certificates mean running this again for every machine.
#
#   scripts/cluster-certificates.sh DIR [DAYS]     (default 365 days)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || $1 == -* ]]; then
  echo "usage: $0 DIR [DAYS]" >&2
  exit 2
fi
dir=$1
days=${2:-365}
if ! [[ $days =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "$0: DAYS must be a whole number from 1 to 99999 (got '$days')" >&2
  exit 2
fi
command -v openssl >/dev/null || { echo "$0: openssl not found (apt-get install openssl)" >&2; exit 1; }
for f in ca.pem cert.pem key.pem; do
  if [[ -e $dir/$f ]]; then
    echo "$0: $dir/$f exists already: choose another DIR, or remove the old files" >&2
    exit 1
  fi
done

umask 077
mkdir -p "$dir"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${curve[@]}" -keyout "$scratch/ca.key" -out "$scratch/ca.pem" -days "$days" \
  -subj "/CN=veskari campaign cluster authority" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$scratch/log" ||
  { cat "$scratch/log" >&2; exit 1; }
openssl req "${curve[@]}" -keyout "$scratch/key.pem" -out "$scratch/node.csr" \
  -subj "/CN=veskari campaign cluster" 2>"$scratch/log" || { cat "$scratch/log" >&2; exit 1; }
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth,clientAuth" "subjectKeyIdentifier=hash" \
  "authorityKeyIdentifier=keyid" >"$scratch/node.ext"
openssl x509 -req -in "$scratch/node.csr" -CA "$scratch/ca.pem" -CAkey "$scratch/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days "$days" -extfile "$scratch/node.ext" \
  -out "$scratch/cert.pem" 2>"$scratch/log" || { cat "$scratch/log" >&2; exit 1; }

chmod 644 "$scratch/ca.pem" "$scratch/cert.pem"
mv "$scratch/ca.pem" "$scratch/cert.pem" "$scratch/key.pem" "$dir/"
echo "certificates for the cluster in $dir (ca.pem, cert.pem, key.pem; valid $days days)"
