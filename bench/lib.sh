# Sourced by the tree benchmarks. bench_init NAME PROGRAM: checks that PROGRAM is built and zstd is there,
# then makes the scratch folder $work, removed on exit. bench_tree SIZE_MIB [SMALL_MAX_KIB]: generates
# $work/tree and warms the page cache for it.

bench_init() {
  local name=$1 program=$2
  [[ -x "$program" ]] || { echo "$name: $program not built" >&2; exit 1; }
  command -v zstd >/dev/null || { echo "$name: zstd missing (scripts/setup-deps)" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name-XXXXXX")
  trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
}

bench_tree() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/make_tree.py" "$work/tree" "$@"
  tar -C "$work" -cf - tree >/dev/null
}

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
