#!/usr/bin/env bash
# The whole road through the command-line driver against restic, on one generated tree: full backup,
# unchanged re-run, verification of all data, restore of everything into an empty folder; and
# tar | zstd -T0 plus one sha256sum pass as the floor. Source and target are btrfs loop images in a
# private mount namespace (/Volumes/Daten, /Volumes/Backup); warm cache; one run of each. Prints wall
# time, CPU time (user + system, children included), peak memory (largest single process) and bytes
# on the target for every row, with ours/restic ratios.
#
# Run as root: bench/backup_bench.sh [build dir]. Needs tessary-cli and the stand-ins built
# (cmake --build build --target tessary-cli tool_aa tool_ditto tool_caffeinate tool_defaults tool_log
# tool_mount_apfs tool_open tool_tmutil), btrfs-progs, restic, zstd, GNU time (/usr/bin/time), jq,
# python3; perf (linux-perf) only for PERF=1.
# SCALE=1|4|16 (default 1): 50000*SCALE small files and 6*SCALE files of 64 MiB (about 780 MB at 1).
# FILES=N: N small files and no large ones instead of the SCALE tree; SMALL_KIB="MIN MAX" their sizes
#   (FILES=1000000 SMALL_KIB="1 2" ROWS=rerun: the million-file row, about 1.5 GB).
# WORK: folder for the images and the scratch files (default TMPDIR or /var/tmp).
# PERF=1: one more full backup under perf record afterwards, and its top entries; PERF=rerun: one more
# unchanged re-run instead.
# LOGS: a folder that receives every row's output (the driver's events and answer) when the run ends.
# ROWS: the rows to run after the full backups, out of "floor rerun verify restore" (default: all).
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) == 0 ]] || { echo "backup_bench: run as root (loop images, mount namespace)" >&2; exit 1; }
  exec unshare --mount --propagation private -- bash "$0" --inside "$@"
fi
shift

build=$(realpath "${1:-build}")
cli="$build/tests/bridge/tessary-cli"
scale=${SCALE:-1}
here=$(dirname "$(realpath "$0")")
for tool in restic zstd jq mkfs.btrfs python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "backup_bench: $tool missing" >&2; exit 1; }
done
[[ -x "$cli" ]] || { echo "backup_bench: $cli not built" >&2; exit 1; }
[[ -z "${PERF:-}" ]] || command -v perf >/dev/null || { echo "backup_bench: perf missing (linux-perf)" >&2; exit 1; }

work=$(mktemp -d "${WORK:-${TMPDIR:-/var/tmp}}/tessary-bench-XXXXXX")
src=/Volumes/Daten
dst=/Volumes/Backup
cleanup() {
  [[ -z "${LOGS:-}" ]] || { mkdir -p "$LOGS"; cp "$work"/*.out "$work"/*.err "$LOGS"/ 2>/dev/null || true; }
  umount "$src" "$dst" 2>/dev/null || true
  umount /Volumes 2>/dev/null || true
  # The host's /Volumes goes again if this run made it and no test holds it (their protocol: a shared
  # lock on / while in use, and a marker in a folder made for the run).
  if flock -xn 9 && rm "$marker" 2>/dev/null; then rmdir /Volumes; fi
  rm -rf "$work"
}
trap cleanup EXIT

marker=/Volumes/.tessary-test-fixture
exec 9</
flock -s 9
if mkdir /Volumes 2>/dev/null; then : >"$marker"; fi
mount -t tmpfs -o mode=0755,size=1m tessary-bench /Volumes
for vol in Daten Backup; do
  # Sparse: room for the tree, its restores, both repositories and the floor's file; the space check
  # counts 4 KiB and a tenth more per entry.
  truncate -s "$((scale * 8 + 8 + ${FILES:-0} / 40000))G" "$work/$vol.img"
  mkfs.btrfs -q -f -L "$vol" "$work/$vol.img" >"$work/mkfs.log" 2>&1 || { cat "$work/mkfs.log" >&2; exit 1; }
  mkdir "/Volumes/$vol"
  mount -o loop "$work/$vol.img" "/Volumes/$vol"
done

echo "generating the tree (scale $scale)..."
counts=("$((50000 * scale))" "$((6 * scale))")
[[ -z "${FILES:-}" ]] || counts=("$FILES" 0)
# shellcheck disable=SC2206
[[ -z "${SMALL_KIB:-}" ]] || counts+=(--small-kib $SMALL_KIB)
python3 "$here/make_tree.py" "$src/tree" --counts "${counts[@]}"
sync

export HOME="$work/home" RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
mkdir -p "$HOME"
config=$(jq -nc --arg t "$dst" --arg d "$src/tree" '{config: {profile_id: "standard", profile_name: "Standard",
  target_volume: $t, target_directory: "", directories: [$d], backup_homebrew: false, backup_mas: false,
  backup_vscode_settings: false, backup_chatgpt_settings: false, backup_codex_settings: false}}')
"$cli" save_config "$config" >/dev/null

warm() { tar -C "$src" -cf - . >/dev/null; }
# The local snapshots the run takes share their extents with the live files: not counted.
ours_bytes() { du -sb --exclude=restic --exclude=floor.tar.zst --exclude=.tessary-snapshots "$dst" | cut -f1; }
restic_bytes() { du -sb "$dst/restic" | cut -f1; }

rows=()
wanted() { [[ -z "${ROWS:-}" || " $ROWS " == *" $1 "* ]]; }
# measure NAME BYTES-FUNCTION COMMAND...: one timed run; appends "name wall cpu maxrss_kib bytes".
measure() {
  local name=$1 bytes=$2; shift 2
  local before; before=$($bytes 2>/dev/null || echo 0)
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "backup_bench: $name failed" >&2; tail -5 "$work/$name.out" "$work/$name.err" >&2; exit 1; }
  read -r wall user sys rss <"$work/time"
  local after; after=$($bytes)
  rows+=("$name $wall $(python3 -c "print(f'{$user + $sys:.2f}')") $rss $((after - before))")
}
answer() { tail -1 "$work/$1.out"; }
nothing() { echo 0; }
floor_bytes() { stat -c %s "$dst/floor.tar.zst" 2>/dev/null || echo 0; }

backup_args() {
  jq -nc --arg t "$dst" --arg d "$src/tree" --argjson inc "$1" \
    '{targetPath: $t, directories: [$d], incremental: $inc, resumeTimestamp: null, profileId: "standard"}'
}

# One more backup under perf record, and its top entries. PERF=rerun profiles an unchanged re-run, so it
# runs before the restore row, whose moves of the tree change its folder's status (the next run would
# make a new archive).
profile() {
  warm
  local incremental=false
  [[ $PERF != rerun ]] || incremental=true
  perf record -q -g -F 499 -o "$work/perf.data" -- "$cli" create_backup "$(backup_args $incremental)" \
    >"$work/perf.out" 2>"$work/perf.err"
  for sort in comm,dso comm,dso,sym; do
    perf report -i "$work/perf.data" --no-children -g none --sort "$sort" --stdio >"$work/perf.txt" 2>/dev/null
    awk '!/^#/ && NF && n++ < 25' "$work/perf.txt" >>"$work/perf.top"
  done
}

warm
measure ours_full ours_bytes "$cli" create_backup "$(backup_args false)"
[[ $(answer ours_full | jq -r .ok) == true ]] || { echo "backup_bench: full backup: $(answer ours_full)" >&2; exit 1; }
warm
measure restic_full restic_bytes bash -c 'restic init -q -r "$1/restic" && restic backup -q -r "$1/restic" "$2/tree"' \
  _ "$dst" "$src"
wanted floor && warm && measure floor floor_bytes bash -c 'tar -C "$2" -cf - tree | zstd -T0 -q -o "$1/floor.tar.zst" &&
  cd "$2" && find tree -type f -print0 | xargs -0 -n 2000 sha256sum >/dev/null' _ "$dst" "$src"

stamp=$(answer ours_full | jq -r .value.timestamp)
if wanted rerun; then
  warm
  measure ours_rerun ours_bytes "$cli" create_backup "$(backup_args true)"
  [[ $(answer ours_rerun | jq -r .ok) == true ]] || { echo "backup_bench: re-run: $(answer ours_rerun)" >&2; exit 1; }
  stamp=$(answer ours_rerun | jq -r .value.timestamp)
  warm
  measure restic_rerun restic_bytes restic backup -q -r "$dst/restic" "$src/tree"
fi
[[ "${PERF:-}" != rerun ]] || profile

if wanted verify; then
  measure ours_verify nothing "$cli" verify_backup_parallel \
    "$(jq -nc --arg t "$dst" --arg s "$stamp" '{targetPath: $t, timestamp: $s, profileId: "standard"}')"
  [[ $(answer ours_verify | jq -r .value.success) == true ]] || { echo "backup_bench: verify: $(answer ours_verify)" >&2; exit 1; }
  measure restic_verify nothing restic check -q --read-data -r "$dst/restic"
fi

# Ours restores to the source path, which the tree moves away from; restic into an empty folder.
if wanted restore; then
  mv "$src/tree" "$src/tree.orig"
  measure ours_restore nothing "$cli" restore_items "$(jq -nc --arg t "$dst" --arg s "$stamp" --arg d "$src/tree" \
    '{targetPath: $t, timestamp: $s, items: [$d], overwrite: false, profileId: "standard"}')"
  [[ $(answer ours_restore | jq -r .value.error_count) == 0 ]] || { echo "backup_bench: restore: $(answer ours_restore)" >&2; exit 1; }
  diff -r "$src/tree.orig" "$src/tree" >/dev/null || { echo "backup_bench: our restore differs from the tree" >&2; exit 1; }
  rm -rf "$src/tree"
  mkdir "$src/restic-restore"
  measure restic_restore nothing restic restore -q latest -r "$dst/restic" --target "$src/restic-restore"
  diff -r "$src/tree.orig" "$src/restic-restore$src/tree" >/dev/null || { echo "backup_bench: restic's restore differs" >&2; exit 1; }
  rm -rf "$src/restic-restore"
  mv "$src/tree.orig" "$src/tree"
fi

files=$(find "$src/tree" -type f | wc -l)
echo "tree: $files files, $(du -sb "$src/tree" | cut -f1) bytes; load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
python3 - "${rows[@]}" <<'EOF'
import sys
rows = {}
for r in sys.argv[1:]:
    name, wall, cpu, rss, size = r.split()
    rows[name] = (float(wall), float(cpu), int(rss) / 1024, int(size))
def fmt(v):
    wall, cpu, rss, size = v
    return f"{wall:8.2f} s {cpu:8.2f} s {rss:8.0f} MiB {size / 1e6:9.1f} MB"
def ratio(a, b):
    return "  ".join(f"{x / y:5.2f}" if x and y else "    -" for x, y in zip(a[:3] + (a[3],), b[:3] + (b[3],)))
print(f"{'job':<10} {'who':<7} {'wall':>10} {'cpu':>10} {'peak rss':>12} {'on target':>12}   ratios wall cpu mem bytes")
for job in ("full", "rerun", "verify", "restore"):
    if f"ours_{job}" not in rows:
        continue
    o, r = rows[f"ours_{job}"], rows[f"restic_{job}"]
    print(f"{job:<10} {'ours':<7} {fmt(o)}   {ratio(o, r)}")
    print(f"{'':<10} {'restic':<7} {fmt(r)}")
if "floor" in rows:
    print(f"{'floor':<10} {'tar+sha':<7} {fmt(rows['floor'])}   full/floor wall {rows['ours_full'][0] / rows['floor'][0]:.2f}")
EOF

[[ -z "${PERF:-}" || $PERF == rerun ]] || profile
[[ ! -f "$work/perf.top" ]] || cat "$work/perf.top"
