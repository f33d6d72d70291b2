#!/usr/bin/env bash
# Archive and extract of one generated tree (many small files plus large ones) with the aa stand-in
# (-a lzfse -t N), against tar | zstd -T0 and back on the same tree. Prints wall times, sizes and the ratios
# aa / tar+zstd. Usage: bench/aa_bench.sh [build dir]; SIZE_MIB (default 1024) and THREADS (default: cores).
set -euo pipefail

build=${1:-build}
aa="$build/libexec/tessary/aa"
threads=${THREADS:-$(nproc)}
size_mib=${SIZE_MIB:-1024}
source "$(dirname "$0")/lib.sh"
bench_init aa_bench "$aa"
bench_tree "$size_mib"

t0=$(now)
"$aa" archive -D "$work/tree" -a lzfse -include-field attr,xat,acl,sh2 -exclude-field uid,gid -exclude-type s -x \
  -t "$threads" -o "$work/tree.aar"
t1=$(now)
mkdir "$work/x-aa"
"$aa" extract -d "$work/x-aa" -exclude-field uid,gid -no-ignore-eperm -enable-holes -afsc lzfse <"$work/tree.aar"
t2=$(now)
tar -C "$work" -cf - tree | zstd -T0 -q -o "$work/tree.tar.zst"
t3=$(now)
mkdir "$work/x-tar"
zstd -dc -q "$work/tree.tar.zst" | tar -C "$work/x-tar" -xf -
t4=$(now)

diff -r "$work/tree" "$work/x-aa/tree" >/dev/null || { echo "aa_bench: extracted tree differs" >&2; exit 1; }

aa_c=$(elapsed "$t0" "$t1"); aa_x=$(elapsed "$t1" "$t2"); tz_c=$(elapsed "$t2" "$t3"); tz_x=$(elapsed "$t3" "$t4")
echo "tree: ${size_mib} MiB, $(find "$work/tree" -type f | wc -l) files; aa -t $threads"
echo "archive: aa ${aa_c}s ($(stat -c %s "$work/tree.aar") bytes)  tar|zstd ${tz_c}s ($(stat -c %s "$work/tree.tar.zst") bytes)  ratio $(ratio "$aa_c" "$tz_c")"
echo "extract: aa ${aa_x}s  zstd|tar ${tz_x}s  ratio $(ratio "$aa_x" "$tz_x")"
