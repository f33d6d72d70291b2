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
[[ -x "$bench" ]] || { echo "container_bench: $bench not built" >&2; exit 1; }
command -v zstd >/dev/null || { echo "container_bench: zstd missing (scripts/setup-deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/container-bench-XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
python3 "$(dirname "$0")/make_tree.py" "$work/tree" "$size_mib" "${SMALL_MAX_KIB:-32}"
mkdir "$work/out"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

tar -C "$work" -cf - tree >/dev/null  # warm the page cache for both runs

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
