#!/usr/bin/env bash
# Raw `vandrel-cli cat` of a 1 GiB disk from each image container against
# the formats' own tools reading the same file to raw: `qemu-img convert
# -O raw` (every format qemu reads) and, for E01, `ewfexport`. Every side
# writes the raw disk to the same file in OUT (a tmpfs; qemu-img leaves
# holes for zeros, the others write them); warm page cache; medians of
# RUNS, the sides taking turns so load on a shared machine weighs on all.
# Usage: bench/containers_cat.sh [BUILD] [WORK]   (SIZE_MB=1024 RUNS=3 OUT=/dev/shm)
set -euo pipefail
build=${1:-build}
work=${2:-/tmp/vandrel-containers-bench}
size=${SIZE_MB:-1024}
runs=${RUNS:-3}
out=${OUT:-/dev/shm}/vandrel-containers-bench.raw
trap 'rm -f "$out"' EXIT
cli=$(cd "$build" && pwd)/vandrel-cli
mkdir -p "$work"
cd "$work"

# Three quarters random data, the rest zeros: a used disk, not an empty one.
if [ ! -f disk-$size.img ]; then
  head -c $((size * 3 / 4))M /dev/urandom >disk.tmp
  truncate -s ${size}M disk.tmp
  mv disk.tmp disk-$size.img
fi
raw=disk-$size.img
make() {  # make FILE COMMAND...
  local file=$1
  shift
  [ -f "$file" ] || "$@"
}
make e01-$size.E01 ewfacquire -u -q -c deflate:fast -t e01-$size "$raw" >/dev/null
make vhd-$size.vhd qemu-img convert -q -f raw -O vpc -o subformat=dynamic,force_size=on "$raw" vhd-$size.vhd
make vhdx-$size.vhdx qemu-img convert -q -f raw -O vhdx "$raw" vhdx-$size.vhdx
make vmdk-$size.vmdk qemu-img convert -q -f raw -O vmdk "$raw" vmdk-$size.vmdk
make stream-$size.vmdk qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized "$raw" stream-$size.vmdk
make qcow2-$size.qcow2 qemu-img convert -q -f raw -O qcow2 "$raw" qcow2-$size.qcow2
make qcow2c-$size.qcow2 qemu-img convert -q -f raw -O qcow2 -c "$raw" qcow2c-$size.qcow2

seconds() {  # seconds COMMAND: wall time of one run
  local start end
  start=$(date +%s.%N)
  bash -c "$1" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

printf '%-20s %10s %10s %8s %10s %8s\n' image vandrel qemu-img ratio ewfexport ratio
for file in e01-$size.E01 vhd-$size.vhd vhdx-$size.vhdx vmdk-$size.vmdk stream-$size.vmdk qcow2-$size.qcow2 qcow2c-$size.qcow2; do
  ours=() qemu=() ewf=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"
    ours+=("$(seconds "'$cli' --images-only --image '$file' cat 0 >'$out'")")
    rm -f "$out"
    # qemu does not read E01: ewfexport is its peer.
    if [[ $file == *.E01 ]]; then
      ewf+=("$(seconds "ewfexport -u -q -f raw -t '${out%.raw}' '$file'")")
    else
      qemu+=("$(seconds "qemu-img convert -O raw '$file' '$out'")")
    fi
    rm -f "$out"
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  if [ ${#ewf[@]} -gt 0 ]; then
    e=$(printf '%s\n' "${ewf[@]}" | median)
    printf '%-20s %9.2fs %10s %8s %9.2fs %8.2f\n' "$file" "$o" - - "$e" "$(echo "$o / $e" | bc -l)"
  else
    q=$(printf '%s\n' "${qemu[@]}" | median)
    printf '%-20s %9.2fs %9.2fs %8.2f\n' "$file" "$o" "$q" "$(echo "$o / $q" | bc -l)"
  fi
done
