#!/usr/bin/env bash
# The archive step of one source (pre-flight scan, new verified archive, then its reuse) on a generated
# tree, against tar | zstd -T0 into a file followed by one sha256sum pass over the tree, on the same
# volume. Prints the times and the ratios. Usage: bench/archive_step_bench.sh [build dir]; SIZE_MIB
# (default 2048), SMALL_MAX_KIB (default 32). The volume needs the tree's size plus 7 GiB free.
set -euo pipefail

build=${1:-build}
bench="$build/bench/archive_step_bench"
size_mib=${SIZE_MIB:-2048}
source "$(dirname "$0")/lib.sh"
bench_init archive_step_bench "$bench"
bench_tree "$size_mib" "${SMALL_MAX_KIB:-32}"
mkdir "$work/out"

t0=$(now)
"$bench" "$work/tree" "$work/out" | tee "$work/ours.txt"
t1=$(now)
tar -C "$work" -cf - tree | zstd -T0 -q -o "$work/tree.tar.zst"
find "$work/tree" -type f -print0 | xargs -0 -n 2000 sha256sum >/dev/null
t2=$(now)

peer=$(elapsed "$t1" "$t2")
new=$(sed -n 's/^scan + new archive: \([0-9.]*\) s$/\1/p' "$work/ours.txt")
reuse=$(sed -n 's/^reuse .*: \([0-9.]*\) s$/\1/p' "$work/ours.txt")
echo "tar|zstd -T0 + sha256sum: ${peer}s ($(stat -c %s "$work/tree.tar.zst") bytes)"
echo "ratio, scan + new archive: $(ratio "$new" "$peer")"
echo "ratio, reuse: $(ratio "$reuse" "$peer")"
