#!/usr/bin/env bash
# Times the sample survey generator: the default survey on two threads (it should take
# well under 15 s), and with --large a benchmark-sized one on all cores.
#   bash bench/bench_sample.sh [build_dir] [--large]
set -euo pipefail
BUILD="${1:-build}"
SAMPLE="$BUILD/skylay-sample"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT

run() {
  local name="$1" threads="$2" size="$3"
  shift 3
  local log="$OUT/$name.log"
  OMP_NUM_THREADS="$threads" "$SAMPLE" "$OUT/$name" --size "$size" "$@" | grep -v '^PROGRESS' >"$log"
  sed 's/^/  /' "$log"
  local photos seconds
  photos=$(wc -l <"$OUT/$name/list.txt")
  seconds=$(awk '/^photos in/ { print $3 }' "$log")
  awk -v n="$photos" -v s="$seconds" -v t="$threads" -v size="$size" -v name="$name" 'BEGIN {
    split(size, wh, "x");
    printf "%s: %d photos, rendering %.2f Mpx/s per thread on %d threads\n", name, n, n * wh[1] * wh[2] / 1e6 / s / t, t }'
  rm -rf "${OUT:?}/$name"
}

run default 2 1600x1200
if [[ "${2:-}" == "--large" ]]; then
  run large "$(nproc)" 4000x3000 --lines 8 --per-line 20 --no-truth
fi
