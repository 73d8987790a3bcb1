#!/usr/bin/env bash
# The ortho command on a large sample survey (about 200 photos of 4000 x 3000 pixels):
# wall time and peak memory of the whole command, then the tile-loop figures.
#   bash bench/bench_ortho.sh [build_dir] [cache_mb]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
CACHE="${2:-3000}"
SURVEY="$BUILD/bench-survey"
ninja -C "$BUILD" skylay skylay-sample bench_ortho >/dev/null
if [[ ! -f $SURVEY/model/images.txt ]]; then
  "$BUILD/skylay-sample" "$SURVEY" --size 4000x3000 --lines 10 --per-line 20 --no-truth >/dev/null
fi
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
/usr/bin/time -f "whole command: %e s wall, peak RSS %M KiB" \
  "$BUILD/skylay" ortho "$SURVEY/model" "$SURVEY/georef.txt" "$SURVEY/images" "$OUT/o" \
  --cache-mb "$CACHE" | grep -v '^PROGRESS'
"$BUILD/bench_ortho" "$SURVEY" --cache-mb "$CACHE"
