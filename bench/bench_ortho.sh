#!/usr/bin/env bash
# The ortho command on a large sample survey (about 200 photos of 4000 x 3000 pixels): wall
# time, peak memory and file size of the whole command on all cores and on one thread,
# then the tile-loop figures and the run's floor (bench_ortho). Given an older skylay
# binary, the same runs of it too, as ratios, with the decoded pixels of both compared
# (also on Brighton Beach when ../shared/data is there).
#   bash bench/bench_ortho.sh [build_dir] [cache_mb] [old_skylay]
# SURVEY=dir uses another survey folder (made with skylay-sample).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
CACHE="${2:-3000}"
OLD="${3:-}"
SURVEY="${SURVEY:-$BUILD/bench-survey}"
ninja -C "$BUILD" skylay skylay-sample bench_ortho ortho_digest >/dev/null
if [[ ! -f $SURVEY/model/images.txt ]]; then
  "$BUILD/skylay-sample" "$SURVEY" --size 4000x3000 --lines 10 --per-line 20 --no-truth >/dev/null
fi
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# run NAME EXE THREADS MODEL GEOREF IMAGES: prints "seconds peak_kib bytes" and keeps the output.
run() {
  local name="$1" exe="$2" threads="$3"
  shift 3
  local env=()
  [[ $threads != all ]] && env=(OMP_NUM_THREADS="$threads")
  env "${env[@]}" /usr/bin/time -f "%e %M" -o "$OUT/$name.time" \
    "$exe" ortho "$1" "$2" "$3" "$OUT/$name" --cache-mb "$CACHE" >/dev/null
  echo "$(cat "$OUT/$name.time") $(stat -c %s "$OUT/${name}_ortho.tif")"
}

same() {
  "$BUILD/ortho_digest" "$OUT/$1" >"$OUT/$1.digest"
  "$BUILD/ortho_digest" "$OUT/$2" >"$OUT/$2.digest"
  if cmp -s "$OUT/$1.digest" "$OUT/$2.digest"; then echo "identical"; else echo "DIFFERENT"; fi
}

# shifted MODEL DIR: DIR gets MODEL with the principal point 0.5 px lower, the pixel-centre
# convention of binaries older than the half-pixel fix, so their pixels compare with ours.
shifted() {
  mkdir -p "$2"
  for f in images.txt points3D.txt; do ln -sf "$(realpath "$1/$f")" "$2/$f"; done
  awk '/^#/ { print; next }
    $2 == "OPENCV" || $2 == "PINHOLE" || $2 == "FULL_OPENCV" {
      $7 = sprintf("%.17g", $7 - 0.5); $8 = sprintf("%.17g", $8 - 0.5) }
    $2 == "SIMPLE_PINHOLE" || $2 == "SIMPLE_RADIAL" || $2 == "RADIAL" {
      $6 = sprintf("%.17g", $6 - 0.5); $7 = sprintf("%.17g", $7 - 0.5) }
    { print }' "$1/cameras.txt" >"$2/cameras.txt"
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

report() {  # report LABEL NEW_FIGURES [OLD_FIGURES]
  read -r s m b <<<"$2"
  printf "%-28s %7.2f s, peak RSS %5.0f MiB, orthophoto %7.1f MB" "$1" "$s" "$((m / 1024))" "$(div "$b" 1000000)"
  if [[ -n ${3:-} ]]; then
    read -r os om ob <<<"$3"
    printf "  | old %7.2f s: time new/old %.3f, peak RSS new/old %.3f, size new/old %.4f" "$os" \
      "$(div "$s" "$os")" "$(div "$m" "$om")" "$(div "$b" "$ob")"
  fi
  echo
}

M=("$SURVEY/model" "$SURVEY/georef.txt" "$SURVEY/images")
newAll=$(run new-all "$BUILD/skylay" all "${M[@]}")
newOne=$(run new-one "$BUILD/skylay" 1 "${M[@]}")
oldAll="" oldOne=""
if [[ -n $OLD ]]; then
  shifted "$SURVEY/model" "$OUT/old-model"
  O=("$OUT/old-model" "$SURVEY/georef.txt" "$SURVEY/images")
  oldAll=$(run old-all "$OLD" all "${O[@]}")
  oldOne=$(run old-one "$OLD" 1 "${O[@]}")
fi
report "whole command, all cores:" "$newAll" "$oldAll"
report "whole command, 1 thread:" "$newOne" "$oldOne"
echo "pixels 1 thread vs all cores: $(same new-one new-all)"
if [[ -n $OLD ]]; then
  echo "pixels new vs old: all cores $(same new-all old-all), 1 thread $(same new-one old-one)"
  BB="$ROOT/../shared/data/brighton_beach"
  if [[ -d $BB ]]; then
    B=("$BB/model" "$BB/georef.txt" "$BB/images")
    run bb-new "$BUILD/skylay" all "${B[@]}" >/dev/null
    shifted "$BB/model" "$OUT/bb-old-model"
    run bb-old "$OLD" all "$OUT/bb-old-model" "$BB/georef.txt" "$BB/images" >/dev/null
    run bb-new1 "$BUILD/skylay" 1 "${B[@]}" >/dev/null
    echo "Brighton Beach pixels new vs old: all cores $(same bb-new bb-old), 1 thread $(same bb-new1 bb-old)"
  fi
fi
"$BUILD/bench_ortho" "$SURVEY" --cache-mb "$CACHE" --crop 0.5 2>&1 | tee "$OUT/loop.txt"
floor=$(awk '/^floor:/ { print $NF == "s" ? $(NF - 1) : $NF }' "$OUT/loop.txt")
read -r s _ <<<"$newAll"
printf "whole command on all cores against its floor: %.2f s / %.2f s = %.2f x\n" "$s" "$floor" "$(div "$s" "$floor")"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
