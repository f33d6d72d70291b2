#!/usr/bin/env bash
# A verified part-container build (scan for the manifest, then segmented::create) of one generated tree,
# against tar | zstd -T0 into a file followed by one sha256sum pass over the tree, both on the same
# volume. Prints both wall times, the ratio (target: at most 1.5) and the build's peak memory (target:
# under 600 MiB). Usage: bench/container_bench.sh [build dir]; SIZE_MIB (default 2048), SMALL_MAX_KIB
# (default 32), MODE (memory or disk; default memory when the machine has room).
set -euo pipefail

build=${1:-build}
bench="$build/bench/container_bench"
size_mib=${SIZE_MIB:-2048}
source "$(dirname "$0")/lib.sh"
bench_init container_bench "$bench"
bench_tree "$size_mib" "${SMALL_MAX_KIB:-32}"
mkdir "$work/out"

extra=()
[[ "${MODE:-}" == disk ]] && extra=(--disk)
t0=$(now)
"$bench" "$work/tree" "$work/out" "${extra[@]}"
t1=$(now)
tar -C "$work" -cf - tree | zstd -T0 -q -o "$work/tree.tar.zst"
find "$work/tree" -type f -print0 | xargs -0 -n 2000 sha256sum >/dev/null
t2=$(now)

ours=$(elapsed "$t0" "$t1"); peer=$(elapsed "$t1" "$t2")
echo "tree: ${size_mib} MiB, $(find "$work/tree" -type f | wc -l) files"
echo "container build (scan + create): ${ours}s ($(stat -c %s "$work/out/tree.aarset") bytes)"
echo "tar|zstd -T0 + sha256sum: ${peer}s ($(stat -c %s "$work/tree.tar.zst") bytes)"
echo "ratio: $(ratio "$ours" "$peer")"
