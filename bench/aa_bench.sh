#!/usr/bin/env bash
# Archive and extract of one generated tree (many small files plus large ones) with the aa stand-in
# (-a lzfse -t N), against tar | zstd -T0 and back on the same tree. Prints wall times, sizes and the ratios
# aa / tar+zstd. Usage: bench/aa_bench.sh [build dir]; SIZE_MIB (default 1024) and THREADS (default: cores).
set -euo pipefail

build=${1:-build}
aa="$build/libexec/tessary/aa"
threads=${THREADS:-$(nproc)}
size_mib=${SIZE_MIB:-1024}
[[ -x "$aa" ]] || { echo "aa_bench: $aa not built" >&2; exit 1; }
command -v zstd >/dev/null || { echo "aa_bench: zstd missing (scripts/setup-deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/aa-bench-XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

# A third of the bytes in small files (1-32 KiB, text-like), the rest in a few large files that mix
# text-like runs with incompressible ones.
python3 - "$work/tree" "$size_mib" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
def text(n):
    out, size = [], 0
    while size < n:
        w = rng.choice(words)
        out.append(w); size += len(w) + 1
    return b" ".join(out)[:n]
chunk = text(1 << 20)
small_budget, made, i = total // 3, 0, 0
while made < small_budget:
    d = os.path.join(root, "small", f"d{i // 200:04d}")
    os.makedirs(d, exist_ok=True)
    n = rng.randint(1024, 32768)
    off = rng.randrange(0, len(chunk) - n)
    with open(os.path.join(d, f"f{i:06d}.txt"), "wb") as f:
        f.write(chunk[off:off + n])
    made += n; i += 1
os.makedirs(os.path.join(root, "large"), exist_ok=True)
large, j = total - made, 0
while large > 0:
    n = min(large, 128 << 20)
    with open(os.path.join(root, "large", f"blob{j}.bin"), "wb") as f:
        left = n
        while left > 0:
            m = min(left, 1 << 20)
            f.write(os.urandom(m) if rng.random() < 0.4 else chunk[:m])
            left -= m
    large -= n; j += 1
PY

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

tar -C "$work" -cf - tree >/dev/null  # warm the page cache for both runs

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
