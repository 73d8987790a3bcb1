#!/usr/bin/env bash
# skylay tiles against gdal2tiles.py on the Brighton Beach orthophoto (made here with skylay
# ortho at its default resolution), same zoom range, same core count, alternating runs in
# one session; prints each run, the best of each and their ratio. A ground sample distance
# in metres (e.g. 0.05) makes the orthophoto at that resolution instead of the default.
#   bash bench/bench_tiles.sh [build_dir] [runs] [gsd_m]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-3}"
GSD="${3:-}"
DATA="$ROOT/../shared/data/brighton_beach"
[[ -d $DATA ]] || { echo "no $DATA" >&2; exit 1; }
command -v gdal2tiles.py >/dev/null || { echo "no gdal2tiles.py (Debian python3-gdal)" >&2; exit 1; }
ninja -C "$BUILD" skylay >/dev/null
CORES="$(nproc)"
WORK="$BUILD/bench-tiles"
ORTHO="$WORK/brighton${GSD:+_$GSD}_ortho.tif"
if [[ ! -f $ORTHO ]]; then
  mkdir -p "$WORK"
  "$BUILD/skylay" ortho "$DATA/model" "$DATA/georef.txt" "$DATA/images" "$WORK/brighton${GSD:+_$GSD}" \
    ${GSD:+--gsd "$GSD"} >/dev/null
fi
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT

now() { date +%s.%N; }
ZOOM=""
best_s=""; best_g=""; RUNS_SEEN=0
for ((i = 1; i <= RUNS; i++)); do
  rm -rf "$OUT/s" "$OUT/g"
  t0=$(now)
  line="$("$BUILD/skylay" tiles "$ORTHO" "$OUT/s" ${ZOOM:+--zoom "$ZOOM"} | grep '^zoom ')"
  t1=$(now)
  ZOOM="$(echo "$line" | sed -E 's/^zoom ([0-9]+-[0-9]+),.*/\1/')"
  gdal2tiles.py --processes="$CORES" --xyz -z "$ZOOM" "$ORTHO" "$OUT/g" >/dev/null 2>&1
  t2=$(now)
  s=$(awk "BEGIN { print $t1 - $t0 }"); g=$(awk "BEGIN { print $t2 - $t1 }")
  printf 'run %d: skylay tiles %.2f s, gdal2tiles %.2f s (zoom %s)\n' "$i" "$s" "$g" "$ZOOM"
  best_s=$(awk "BEGIN { print ($RUNS_SEEN == 0 || $s < ${best_s:-0}) ? $s : ${best_s:-0} }")
  best_g=$(awk "BEGIN { print ($RUNS_SEEN == 0 || $g < ${best_g:-0}) ? $g : ${best_g:-0} }")
  RUNS_SEEN=1
done
ns=$(find "$OUT/s" -mindepth 3 -name '*.png' | wc -l); ng=$(find "$OUT/g" -mindepth 3 -name '*.png' | wc -l)
printf 'tiles written: skylay %d, gdal2tiles %d\n' "$ns" "$ng"
printf 'best: skylay %.2f s, gdal2tiles %.2f s on %d cores; skylay / gdal2tiles = %.3f\n' \
  "$best_s" "$best_g" "$CORES" "$(awk "BEGIN { print $best_s / $best_g }")"
