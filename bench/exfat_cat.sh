#!/usr/bin/env bash
# Speed of `vandrel-cli cat` of a large exFAT file against `cat` of the same
# file through exfat-fuse, cold and warm page cache. Prints seconds and
# ratios (ours / theirs; below 1 means we are faster). Needs root (loop
# device, FUSE mount, dropping the page cache) and exfatprogs, exfat-fuse.
#
#   bench/exfat_cat.sh [BUILD_DIR]     SIZE_MB=1024 RUNS=3 WORK=/tmp/vandrel-bench
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cli="$build/vandrel-cli"
size_mb=${SIZE_MB:-1024}
work=${WORK:-/tmp/vandrel-bench}
mkdir -p "$work"
img="$work/exfat.img"
data="$work/exfat-big.bin"
mnt="$work/exfat-mnt"
mkdir -p "$mnt"

[ -f "$data" ] && [ "$(stat -c %s "$data")" -eq $((size_mb << 20)) ] ||
  head -c $((size_mb << 20)) /dev/urandom >"$data"
loop=""
cleanup() {
  umount "$mnt" 2>/dev/null || true
  [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
}
trap cleanup EXIT
if [ ! -f "$img" ]; then
  truncate -s $((size_mb + 128))M "$img"
  mkfs.exfat -c 128K "$img" >/dev/null
  loop=$(losetup -f --show "$img")
  mount.exfat-fuse "$loop" "$mnt" >/dev/null
  cp "$data" "$mnt/big.bin"
  umount "$mnt"
  losetup -d "$loop"
  loop=""
fi

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
once() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
runs=${RUNS:-3}
best() { sort -g | head -1; }
cold() { for _ in $(seq "$runs"); do drop; once "$@"; done | best; }
warm() { "$@" >/dev/null; for _ in $(seq "$runs"); do once "$@"; done | best; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
check() {
  local want got
  want=$(sha256sum <"$data" | cut -d' ' -f1)
  got=$("$@" | sha256sum | cut -d' ' -f1)
  [ "$want" = "$got" ] || { echo "wrong bytes from: $*" >&2; exit 1; }
}

ours() { "$cli" --images-only --image "$img" cat 0:0 /big.bin; }
check ours
loop=$(losetup -r -f --show "$img")
mount.exfat-fuse -o ro "$loop" "$mnt" >/dev/null
check cat "$mnt/big.bin"
# Taking turns, so that load on a shared machine weighs on both alike.
ours_cold=$(cold ours); fuse_cold=$(cold cat "$mnt/big.bin")
ours_warm=$(warm ours); fuse_warm=$(warm cat "$mnt/big.bin")

echo "cat of a ${size_mb} MiB exFAT file (best of $runs runs, seconds; ratio = ours / theirs)"
printf 'ours cold %6.2f  exfat-fuse cold %6.2f  ratio %s\n' "$ours_cold" "$fuse_cold" "$(ratio "$ours_cold" "$fuse_cold")"
printf 'ours warm %6.2f  exfat-fuse warm %6.2f  ratio %s\n' "$ours_warm" "$fuse_warm" "$(ratio "$ours_warm" "$fuse_warm")"
