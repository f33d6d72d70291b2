#!/usr/bin/env bash
# The archive step of one source (pre-flight scan, new verified archive, then its reuse) on a generated
# tree, against tar | zstd -T0 into a file followed by one sha256sum pass over the tree, on the same
# volume. Prints the times and the ratios. Usage: bench/archive_step_bench.sh [build dir]; SIZE_MIB
# (default 2048), SMALL_MAX_KIB (default 32). The volume needs the tree's size plus 7 GiB free.
set -euo pipefail

build=${1:-build}
bench="$build/bench/archive_step_bench"
size_mib=${SIZE_MIB:-2048}
[[ -x "$bench" ]] || { echo "archive_step_bench: $bench not built" >&2; exit 1; }
command -v zstd >/dev/null || { echo "archive_step_bench: zstd missing (scripts/setup-deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-step-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$(dirname "$0")/make_tree.py" "$work/tree" "$size_mib" "${SMALL_MAX_KIB:-32}"
mkdir "$work/out"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

tar -C "$work" -cf - tree >/dev/null  # warm the page cache for both runs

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
