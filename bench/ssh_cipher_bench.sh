#!/usr/bin/env bash
# The 1 GiB loopback upload through FileSession with one cipher at a time
# (aes256-gcm, aes128-gcm, chacha20-poly1305), each the best of REPS runs,
# to choose the preference order in src/ssh/open_connection.cpp.
#
#   bench/ssh_cipher_bench.sh [SIZE_MIB] [REPS]
# Builds bench/ssh_upload_bench.cpp once per cipher in build-bench-ssh and
# runs under the test harness's servers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-1024}
reps=${2:-3}

if [ -z "${QM_SSH_PORT:-}" ]; then
  exec "$here/tests/support/with-servers" "$0" "$@"
fi

build=$here/build-bench-ssh
mkdir -p "$build"
work=$(mktemp -d "$QM_TEST_ROOT/cipher.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((size * 1024 * 1024))" /dev/urandom > "$work/payload"
home=$(getent passwd "$QM_PLAIN_USER" | cut -d: -f6)

for cipher in aes256-gcm@openssh.com aes128-gcm@openssh.com chacha20-poly1305@openssh.com; do
  bin=$build/ssh_upload_bench_${cipher%%@*}
  c++ -std=c++20 -O2 -I"$here/src/base/include" -I"$here/src/ssh/include" -I"$here/src/ssh" \
    "-DQUILLMERE_SSH_CIPHERS=\"$cipher\"" \
    "$here"/src/ssh/*.cpp "$here"/src/base/*.cpp "$here/bench/ssh_upload_bench.cpp" \
    $(pkg-config --cflags --libs libssh libcrypto) -pthread -o "$bin"
  best=
  for _ in $(seq "$reps"); do
    t=$("$bin" "$work/payload" "$home/bench_cipher")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  cmp -s "$work/payload" "$home/bench_cipher" || { echo "uploaded file differs" >&2; exit 1; }
  rm -f "$home/bench_cipher"
  printf '%-32s %8.1f MiB/s (best of %s, %s MiB)\n' "$cipher" "$(echo "$size / $best" | bc -l)" "$reps" "$size"
done
