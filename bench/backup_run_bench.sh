#!/usr/bin/env bash
# A whole backup of a generated tree (50,000 small files and six 64 MiB files, half of them random), then
# the unchanged re-run, against restic (init, backup, backup again) and against tar | zstd -T0 plus one
# sha256sum pass, all from one btrfs source image to one btrfs target image (sparse, 32 GiB each) in a
# private mount namespace. Prints wall time, CPU time, peak memory and bytes on the target for each, and
# the ratios to restic. Needs root. Usage: bench/backup_run_bench.sh [build dir]; SMALL_FILES (50000).
set -euo pipefail

build=$(realpath "${1:-build}")
bench="$build/bench/backup_run_bench"
[[ -x "$bench" ]] || { echo "backup_run_bench: $bench not built" >&2; exit 1; }
for tool in restic zstd mkfs.btrfs; do
  command -v "$tool" >/dev/null || { echo "backup_run_bench: $tool missing" >&2; exit 1; }
done
if [[ -z "${BACKUP_RUN_BENCH_NS:-}" ]]; then
  BACKUP_RUN_BENCH_NS=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/backup-run-bench-XXXXXX")
mkdir -p /Volumes
mount -t tmpfs bench-volumes /Volumes
trap 'umount -R /Volumes 2>/dev/null || true; rm -rf "$work"' EXIT
for v in BenchSource BenchTarget; do
  truncate -s 32G "$work/$v.img"
  mkfs.btrfs -q -f "$work/$v.img"
  mkdir "/Volumes/$v"
  mount -o loop "$work/$v.img" "/Volumes/$v"
done
src=/Volumes/BenchSource/tree
dst=/Volumes/BenchTarget

python3 - "$src" "${SMALL_FILES:-50000}" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
chunk = b" ".join(rng.choice(words) for _ in range(300000))
for i in range(count):
    d = os.path.join(root, "small", f"d{i // 250:04d}")
    os.makedirs(d, exist_ok=True)
    n = rng.randint(1024, 15 << 10)
    off = rng.randrange(0, len(chunk) - n)
    with open(os.path.join(d, f"f{i:06d}.txt"), "wb") as f:
        f.write(chunk[off:off + n])
os.makedirs(os.path.join(root, "large"))
for j in range(6):
    with open(os.path.join(root, "large", f"blob{j}.bin"), "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1 << 20) if j % 2 else chunk[:1 << 20].ljust(1 << 20, b" "))
PY
sync
echo "tree: $(find "$src" -type f | wc -l) files, $(du -sb "$src" | cut -f1) bytes"

export HOME="$work/home"
mkdir -p "$HOME"
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
measure() {  # label, command...: "label wall cpu peak_kib"
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null
  read -r wall user sys peak <"$work/time"
  printf '%s %s %s %s\n' "$label" "$wall" "$(python3 -c "print(f'{$user + $sys:.2f}')")" "$peak"
}
used() { du -s --block-size=1 "$1" | cut -f1; }

results=()
results+=("$(measure tessary-full "$bench" "$dst" "$src") $(used "$dst/tessary")")
sleep 1  # a new backup timestamp
results+=("$(measure tessary-unchanged "$bench" "$dst" "$src") $(used "$dst/tessary")")
restic init --repo "$dst/restic" -q
results+=("$(measure restic-full restic --repo "$dst/restic" backup -q "$src") $(used "$dst/restic")")
results+=("$(measure restic-unchanged restic --repo "$dst/restic" backup -q "$src") $(used "$dst/restic")")
results+=("$(measure tar-zstd sh -c "tar -C '$src/..' -cf - tree | zstd -T0 -q -o '$dst/tree.tar.zst' &&
  find '$src' -type f -print0 | xargs -0 -n 2000 sha256sum >/dev/null") $(stat -c %s "$dst/tree.tar.zst")")

echo "run wall_s cpu_s peak_kib target_bytes"
printf '%s\n' "${results[@]}"
python3 - "${results[@]}" <<'PY'
import sys
r = {l.split()[0]: [float(x) for x in l.split()[1:]] for l in sys.argv[1:]}
for run, peer in (("tessary-full", "restic-full"), ("tessary-unchanged", "restic-unchanged"),
                  ("tessary-full", "tar-zstd")):
    a, b = r[run], r[peer]
    print(f"{run} / {peer}: wall {a[0] / b[0]:.2f}x, cpu {a[1] / b[1]:.2f}x, peak memory {a[2] / b[2]:.2f}x")
PY
