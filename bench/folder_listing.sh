#!/usr/bin/env bash
# Listing a folder of COUNT entries, NTFS and ext4, the image cached and
# every side mounted afresh for each run: `find` of names, and `find
# -printf` of names, sizes and times, through a vandrel-cli mount against
# the same through ntfs-3g
# (NTFS) or the kernel's loop mount (ext4), and `vandrel-cli ls -R --json`
# against ntfsls or debugfs. Sides take turns; prints medians of RUNS
# runs and the ratios theirs / ours (above 1: we are faster).
#
# With MEMORY=1 it prints instead the peak memory of `ls -R --json` and of
# the mount's serving process after a `find -printf` of the folder (for a
# folder of a million: COUNT=1000000 MEMORY=1 KINDS=ext4).
#
#   bench/folder_listing.sh [BUILD_DIR] [WORK_DIR]
#   COUNT=100000 RUNS=5 KINDS="ntfs ext4" MEMORY=0
set -euo pipefail

build=${1:-build}
work=${2:-/tmp/vandrel-folder-listing}
cli="$(cd "$build" && pwd)/vandrel-cli"
count=${COUNT:-100000}
runs=${RUNS:-5}
kinds=${KINDS:-ntfs ext4}
memory=${MEMORY:-0}

[ "$(id -u)" -eq 0 ] || { echo "needs root (loop and FUSE mounts)" >&2; exit 1; }
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }
mkdir -p "$work"
cd "$work"
cleanup() {
  "$cli" umount "$work/ours" > /dev/null 2>&1 || true
  for m in theirs fill; do
    if mountpoint -q "$work/$m" 2>/dev/null; then umount "$work/$m" 2>/dev/null || umount -l "$work/$m"; fi
  done
  return 0
}
trap cleanup EXIT
mkdir -p ours theirs fill

fill_names() { (cd "$1" && seq -f "entry %06g with a longer name" 1 "$count" | xargs -d '\n' touch); }

if [[ " $kinds " == *" ntfs "* ]] && [ ! -f "ntfs-$count.img" ]; then
  truncate -s $((64 + count / 200))M ntfs.tmp
  mkntfs -q -F -f ntfs.tmp > /dev/null 2>&1
  ntfs-3g ntfs.tmp fill
  mkdir fill/many
  fill_names fill/many
  umount fill
  mv ntfs.tmp "ntfs-$count.img"
fi
if [[ " $kinds " == *" ext4 "* ]] && [ ! -f "ext4-$count.img" ]; then
  # Through the kernel: mke2fs -d adds names one linear scan at a time.
  mke2fs -q -t ext4 -N $((count + 1000)) ext4.tmp $((64 + count / 400))M
  mount -o loop ext4.tmp fill
  mkdir fill/many
  fill_names fill/many
  umount fill
  mv ext4.tmp "ext4-$count.img"
fi

now() { date +%s.%N; }
# Seconds of one run of the command, output discarded.
timed() {
  local s e
  s=$(now)
  "$@" > /dev/null
  e=$(now)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}
median() { printf '%s\n' "$@" | grep . | sort -g | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
walk() { find "$1" -printf '%p %s %T@\n'; }
names() { find "$1"; }

if [ "$memory" = 1 ]; then
  for kind in $kinds; do
    image="$kind-$count.img"
    cat "$image" > /dev/null
    cli_kb=$( { /usr/bin/time -f %M "$cli" --images-only --image "$image" --json ls -R 0 /many > /dev/null; } 2>&1 | tail -1)
    line=$("$cli" --images-only --image "$image" mount 0 "$work/ours" --background)
    pid=$(echo "$line" | sed -n 's/.*(process \([0-9]*\);.*/\1/p')
    walk ours/FileSystem/many > /dev/null
    mount_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
    "$cli" umount "$work/ours" > /dev/null
    printf "%-6s %d entries: ls -R --json peak %d MB, mount after find -printf peak %d MB\n" "$kind" "$count" \
      $((cli_kb / 1024)) $((mount_kb / 1024))
  done
  exit 0
fi

printf "%-6s %-28s %10s %10s %8s\n" "image" "listing" "ours s" "theirs s" "ratio"
for kind in $kinds; do
  image="$kind-$count.img"
  cat "$image" > /dev/null
  mf=() tf=() mn=() tn=() mc=() tc=()
  for _ in $(seq "$runs"); do
    for listing in names walk; do
      "$cli" --images-only --image "$image" mount 0 "$work/ours" --background > /dev/null
      a=$(timed $listing ours/FileSystem/many)
      "$cli" umount "$work/ours" > /dev/null
      if [ "$kind" = ntfs ]; then ntfs-3g -o ro "$image" theirs; else mount -o ro,loop "$image" theirs; fi
      b=$(timed $listing theirs/many)
      umount theirs
      if [ $listing = names ]; then mn+=("$a"); tn+=("$b"); else mf+=("$a"); tf+=("$b"); fi
    done
    mc+=("$(timed "$cli" --images-only --image "$image" --json ls -R 0 /many)")
    if [ "$kind" = ntfs ]; then
      tc+=("$(timed ntfsls -l -p /many "$image")")
    else
      tc+=("$(timed debugfs -R "ls -l /many" "$image")")
    fi
  done
  a=$(median "${mn[@]}"); b=$(median "${tn[@]}")
  printf "%-6s %-28s %10s %10s %8s\n" "$kind" "find (mount)" "$a" "$b" "$(ratio "$a" "$b")"
  a=$(median "${mf[@]}"); b=$(median "${tf[@]}")
  printf "%-6s %-28s %10s %10s %8s\n" "$kind" "find -printf size time" "$a" "$b" "$(ratio "$a" "$b")"
  a=$(median "${mc[@]}"); b=$(median "${tc[@]}")
  printf "%-6s %-28s %10s %10s %8s\n" "$kind" "ls -R --json / $( [ "$kind" = ntfs ] && echo ntfsls || echo debugfs)" "$a" "$b" "$(ratio "$a" "$b")"
done
