#!/usr/bin/env bash
# Upload of a 256 MiB file through FileSession versus OpenSSH's `sftp put` of
# the same file to the same server, in one run; prints the ratio
# (sftp seconds / FileSession seconds: above 1.0 means we are faster).
#
#   bench/ssh_upload_bench.sh [SIZE_MIB]
# Builds quillmere_ssh (Release) in build-bench-ssh and runs under the test
# harness's servers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-256}

if [ -z "${QM_SSH_PORT:-}" ]; then
  exec "$here/tests/support/with-servers" "$0" "$@"
fi

build=$here/build-bench-ssh
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quillmere_ssh -j8 >/dev/null
c++ -std=c++20 -O2 -I"$here/src/base/include" -I"$here/src/ssh/include" \
  "$here/bench/ssh_upload_bench.cpp" "$build/src/ssh/libquillmere_ssh.a" \
  "$build/src/base/libquillmere_base.a" $(pkg-config --libs libssh libcrypto) -pthread \
  -o "$build/ssh_upload_bench"

work=$(mktemp -d "$QM_TEST_ROOT/bench.XXXXXX")
head -c "$((size * 1024 * 1024))" /dev/urandom > "$work/payload"
home=$(getent passwd "$QM_PLAIN_USER" | cut -d: -f6)

ours=$("$build/ssh_upload_bench" "$work/payload" "$home/bench_ours")

ssh_opts=(-i "$QM_CLIENT_KEY" -P "$QM_SSH_PORT" -o BatchMode=yes
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
start=$(date +%s.%N)
echo "put $work/payload $home/bench_sftp" | sftp -q "${ssh_opts[@]}" -b - \
  "$QM_PLAIN_USER@127.0.0.1" >/dev/null
end=$(date +%s.%N)
theirs=$(echo "$end - $start" | bc -l)

cmp -s "$work/payload" "$home/bench_ours" || { echo "uploaded file differs" >&2; exit 1; }
rm -f "$home/bench_ours" "$home/bench_sftp" "$work/payload"
printf 'upload %s MiB: FileSession %.3f s, sftp put %.3f s, ratio %.2f\n' \
  "$size" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
