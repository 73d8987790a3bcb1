#!/usr/bin/env bash
# The colour balance of the ortho command, this build against an older skylay binary on the
# same survey: the "colour balance in" time and the whole command's wall time on one thread
# and on all, as new/old ratios (the two run in turn, best of RUNS), and whether the decoded
# pixels of both are identical (also on Brighton Beach when ../shared/data is there).
#   bash bench/bench_colour_balance.sh old_skylay [build_dir] [cache_mb]
# SURVEY=dir uses another survey folder (made with skylay-sample); RUNS=n (default 2);
# ONE=0 leaves out the one-thread runs (slow on a large survey). Runs on every core it may
# use (taskset limits it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OLD="$1"
BUILD="${2:-$ROOT/build}"
CACHE="${3:-3000}"
SURVEY="${SURVEY:-$BUILD/bench-survey}"
RUNS="${RUNS:-2}"
ninja -C "$BUILD" skylay skylay-sample ortho_digest >/dev/null
if [[ ! -f $SURVEY/model/images.txt ]]; then
  "$BUILD/skylay-sample" "$SURVEY" --size 4000x3000 --lines 10 --per-line 20 --no-truth >/dev/null
fi
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
threads_all=$(nproc)
echo "machine: $threads_all cores usable, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# run NAME EXE THREADS MODEL GEOREF IMAGES: prints "wall_seconds colour_seconds".
run() {
  local name="$1" exe="$2" threads="$3"
  shift 3
  OMP_NUM_THREADS="$threads" /usr/bin/time -f "%e" -o "$OUT/$name.time" \
    "$exe" ortho "$1" "$2" "$3" "$OUT/$name" --cache-mb "$CACHE" >"$OUT/$name.log" 2>&1
  echo "$(cat "$OUT/$name.time") $(awk '/^colour balance in / { print $4 }' "$OUT/$name.log")"
}

same() {
  "$BUILD/ortho_digest" "$OUT/$1" >"$OUT/$1.digest"
  "$BUILD/ortho_digest" "$OUT/$2" >"$OUT/$2.digest"
  if cmp -s "$OUT/$1.digest" "$OUT/$2.digest"; then echo "identical"; else echo "DIFFERENT"; fi
}

# compare LABEL THREADS MODEL GEOREF IMAGES: best of RUNS for each binary, run in turn.
compare() {
  local label="$1" threads="$2" tag="$1-$2"
  shift 2
  local bw=1e9 bc=1e9 ow=1e9 oc=1e9 w c
  for ((i = 0; i < RUNS; ++i)); do
    read -r w c < <(run "new-$tag" "$BUILD/skylay" "$threads" "$@")
    bw=$(awk -v a="$bw" -v b="$w" 'BEGIN { print (b < a) ? b : a }')
    bc=$(awk -v a="$bc" -v b="$c" 'BEGIN { print (b < a) ? b : a }')
    read -r w c < <(run "old-$tag" "$OLD" "$threads" "$@")
    ow=$(awk -v a="$ow" -v b="$w" 'BEGIN { print (b < a) ? b : a }')
    oc=$(awk -v a="$oc" -v b="$c" 'BEGIN { print (b < a) ? b : a }')
  done
  awk -v l="$label" -v t="$threads" -v bw="$bw" -v bc="$bc" -v ow="$ow" -v oc="$oc" 'BEGIN {
    printf "%-16s %2d threads: colour balance %.3f s, old %.3f s, new/old %.3f | whole command %.2f s, old %.2f s, new/old %.3f\n",
      l, t, bc, oc, bc / oc, bw, ow, bw / ow }'
  echo "$label $threads threads: pixels new vs old $(same "new-$tag" "old-$tag")"
}

M=("$SURVEY/model" "$SURVEY/georef.txt" "$SURVEY/images")
compare survey "$threads_all" "${M[@]}"
[[ ${ONE:-1} == 0 ]] || compare survey 1 "${M[@]}"
BB="$ROOT/../shared/data/brighton_beach"
if [[ -d $BB ]]; then
  B=("$BB/model" "$BB/georef.txt" "$BB/images")
  compare brighton "$threads_all" "${B[@]}"
  compare brighton 1 "${B[@]}"
fi
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
