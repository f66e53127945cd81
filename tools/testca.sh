#!/usr/bin/env bash
# A certificate authority of the tests' own, made at run time, so that the local servers
# (backend, relay, update service) speak real TLS and the daemon verifies them exactly as it
# verifies the production servers: its trust store is the system's bundle, and inside a
# private mount namespace that bundle is replaced by a copy with this authority added.
#
#   tools/testca.sh make  <dir> <name>...        a new authority in <dir> (ca.pem, ca.key) and a
#                                                server certificate for the names (server.pem,
#                                                server.key), plus trust.pem: the system's bundle
#                                                with ca.pem appended
#   tools/testca.sh issue <dir> <stem> <name>... one more server certificate of that authority
#                                                (<stem>.pem, <stem>.key)
#   tools/testca.sh trust <dir>                  bind-mounts <dir>/trust.pem over the system's
#                                                bundle; only inside a private mount namespace,
#                                                as root
#
# A name is a DNS name or an IP address (IPv4 or IPv6). Keys are P-256, certificates last two
# days. Scripts may also source this file and call testca_make, testca_issue and testca_trust.
set -euo pipefail

TESTCA_SYSTEM_BUNDLE=${TESTCA_SYSTEM_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}

testca__alt_names() {
  local names=() n
  for n in "$@"; do
    if [[ $n =~ ^[0-9.]+$ || $n == *:* ]]; then
      names+=("IP:$n")
    else
      names+=("DNS:$n")
    fi
  done
  local IFS=,
  echo "${names[*]}"
}

# testca_issue <dir> <stem> <name>...
testca_issue() {
  local dir=$1 stem=$2
  shift 2
  (($# > 0)) || {
    echo "testca: a certificate needs at least one name" >&2
    return 2
  }
  local ext
  ext=$(mktemp)
  cat >"$ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$(testca__alt_names "$@")
EOF
  openssl ecparam -name prime256v1 -genkey -noout -out "$dir/$stem.key" 2>/dev/null
  chmod 600 "$dir/$stem.key"
  openssl req -new -key "$dir/$stem.key" -subj "/CN=$1" -out "$dir/$stem.csr" 2>/dev/null
  openssl x509 -req -in "$dir/$stem.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -sha256 -extfile "$ext" -out "$dir/$stem.pem" 2>/dev/null
  rm -f "$ext" "$dir/$stem.csr"
}

# testca_make <dir> <name>...
testca_make() {
  local dir=$1
  shift
  mkdir -p "$dir"
  chmod 700 "$dir"
  openssl ecparam -name prime256v1 -genkey -noout -out "$dir/ca.key" 2>/dev/null
  chmod 600 "$dir/ca.key"
  openssl req -x509 -new -key "$dir/ca.key" -sha256 -days 2 \
    -subj "/CN=Tovan Remote Desktop test authority $(date +%s%N)" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$dir/ca.pem" 2>/dev/null
  testca_issue "$dir" server "$@"
  { cat "$TESTCA_SYSTEM_BUNDLE"; cat "$dir/ca.pem"; } >"$dir/trust.pem"
  chmod 644 "$dir/trust.pem"
}

# Whether this process runs in a mount namespace of its own: one that some ancestor, which
# entered it (unshare), doesn't share. (Process 1 may be unreadable, so ancestors are asked.)
testca__private_namespace() {
  local own pid=$$ ns
  own=$(readlink /proc/self/ns/mnt) || return 1
  while ((pid > 1)); do
    pid=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null) || return 1
    [[ -n $pid ]] || return 1
    ns=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null) || continue
    [[ "$ns" != "$own" ]] && return 0
  done
  return 1
}

# testca_trust <dir>: the system's bundle becomes <dir>/trust.pem in this mount namespace.
testca_trust() {
  local dir=$1
  if ! testca__private_namespace; then
    echo "testca: refusing to replace the machine's trust store outside a private mount namespace" >&2
    return 1
  fi
  mount --bind "$dir/trust.pem" "$(readlink -f "$TESTCA_SYSTEM_BUNDLE")"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  command=${1:-}
  shift || true
  case $command in
    make) testca_make "$@" ;;
    issue) testca_issue "$@" ;;
    trust) testca_trust "$@" ;;
    *)
      sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
      exit 2
      ;;
  esac
fi
