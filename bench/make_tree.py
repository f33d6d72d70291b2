#!/usr/bin/env python3
# Writes the benchmark tree: a third of the bytes in small files (1-32 KiB, text-like), the rest in a few
# large files that mix text-like runs with incompressible ones.
# Usage: make_tree.py FOLDER SIZE_MIB [SMALL_MAX_KIB (default 32)]
#    or: make_tree.py FOLDER --counts SMALL LARGE [--small-kib MIN MAX]: SMALL files of MIN-MAX KiB
#        (default 1-14, text-like) and LARGE files of 64 MiB, every other one random and the rest
#        text-like (50000 and 6 give about 780 MB; 1000000 0 --small-kib 1 2 about 1.5 GB).
import os, random, sys
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
def text(n):
    out, size = [], 0
    while size < n:
        w = rng.choice(words)
        out.append(w); size += len(w) + 1
    return b" ".join(out)[:n]
chunk = text(1 << 20)
if len(sys.argv) in (5, 8) and sys.argv[2] == "--counts":
    root, small, large = sys.argv[1], int(sys.argv[3]), int(sys.argv[4])
    lo, hi = 1, 14
    if len(sys.argv) == 8:
        if sys.argv[5] != "--small-kib" or not 1 <= int(sys.argv[6]) <= int(sys.argv[7]) <= 1024:
            sys.exit("make_tree.py: --small-kib MIN MAX, 1 <= MIN <= MAX <= 1024")
        lo, hi = int(sys.argv[6]), int(sys.argv[7])
    for i in range(small):
        d = os.path.join(root, "small", f"d{i // 200:04d}")
        os.makedirs(d, exist_ok=True)
        n = rng.randint(lo << 10, hi << 10)
        off = rng.randrange(0, len(chunk) - n)
        with open(os.path.join(d, f"f{i:06d}.txt"), "wb") as f:
            f.write(chunk[off:off + n])
    os.makedirs(os.path.join(root, "large"), exist_ok=True)
    for j in range(large):
        with open(os.path.join(root, "large", f"blob{j}.bin"), "wb") as f:
            for _ in range(64):
                f.write(os.urandom(1 << 20) if j % 2 == 0 else chunk)
    sys.exit(0)
root, total = sys.argv[1], int(sys.argv[2]) << 20
small_max = (int(sys.argv[3]) if len(sys.argv) > 3 else 32) << 10
small_budget, made, i = total // 3, 0, 0
while made < small_budget:
    d = os.path.join(root, "small", f"d{i // 200:04d}")
    os.makedirs(d, exist_ok=True)
    n = rng.randint(min(1024, small_max), small_max)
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
