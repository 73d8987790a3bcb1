#!/usr/bin/env bash
# Measures `skylay run` (COLMAP + the GPS-anchored adjustment) against the truth of sample
# surveys, COLMAP alone (--no-adjust), noisy GPS, repeatability, Brighton Beach against the
# orthophoto of the shared model, how the matching choice scales to ~500 photos, and what the
# dense surface points add (with and without them, and on the true poses), and which error of a
# seed's adjusted model moves its orthophoto (its parts swapped for the truth's, same surface).
#   bash bench/bench_sfm.sh <build_dir> [threads] [sections: truth decompose obliques brighton scale dense]
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
THREADS="${2:-4}"
shift 2 || true
SECTIONS="${*:-truth decompose obliques brighton scale dense}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$BUILD/bench_sfm"
CMP="/usr/bin/python3 $ROOT/bench/compare_truth.py"
mkdir -p "$OUT"
export OMP_NUM_THREADS="$THREADS"

stage_times() {  # the timing lines of a run's log
  grep -E "features in|matching in|mapping in|adjustment in|alignment in|dense points|^done in|registered|^camera|GPS" "$1" | tr '\n' ';'
  echo
}

one() {  # name survey_dir run_options...
  local name="$1" survey="$2"; shift 2
  rm -rf "$OUT/$name"
  /usr/bin/time -f "wall %e s" "$BUILD/skylay" run "$survey/images" "$OUT/$name" --threads "$THREADS" "$@" \
    > "$OUT/$name.log" 2>&1 || { echo "$name: run failed"; tail -2 "$OUT/$name.log"; return; }
  echo "== $name"
  stage_times "$OUT/$name.log"
  echo "model text $(cat "$OUT/$name"/model/0/*.txt | wc -c) bytes"
  $CMP "$survey" "$OUT/$name/site"
  # The photos against their true poses: datum (what GPS noise leaves) apart from shape.
  [[ -f $survey/model/images.txt ]] && /usr/bin/python3 "$ROOT/bench/compare_poses.py" "$survey" "$OUT/$name/model/0"
}

if [[ $SECTIONS == *truth* ]]; then
  for seed in 1 2; do
    "$BUILD/skylay-sample" "$OUT/survey$seed" --seed "$seed" > /dev/null
    one "seed$seed" "$OUT/survey$seed"
    one "seed$seed-colmap-alone" "$OUT/survey$seed" --no-adjust
    one "seed$seed-no-dense" "$OUT/survey$seed" --no-dense
  done
  one "seed1-repeat" "$OUT/survey1"
  one "seed2-repeat" "$OUT/survey2"
  "$BUILD/skylay-sample" "$OUT/survey1-noise" --seed 1 --gps-noise 2 > /dev/null
  one "seed1-gps-noise-2" "$OUT/survey1-noise"
  one "seed1-gps-noise-2-colmap-alone" "$OUT/survey1-noise" --no-adjust
  for seed in 1 2; do
    echo "== repeatability (seed $seed against its repeat)"
    $CMP "$OUT/seed$seed/site" "$OUT/seed$seed-repeat/site" "$OUT/seed$seed/prep/georef.txt" | grep -E "offset_median|dsm_median_abs"
  done
fi

if [[ $SECTIONS == *decompose* ]]; then
  # Seed 2's model with one part at a time taken from the truth: the part whose swap removes
  # the line spread is what causes it. The surface model stays the run's own.
  S="$OUT/survey2"
  [[ -d $S ]] || "$BUILD/skylay-sample" "$S" --seed 2 > /dev/null
  [[ -f $OUT/seed2/model/0/images.txt ]] || one "seed2" "$S" > /dev/null
  for v in "as-run" "camera=truth" "poses=truth" "centres=truth" "rotations=truth" "yaw=truth" "tilt=truth" \
           "aspect=truth" "distortion=truth" "centres=truth+tilt=truth"; do
    m="$OUT/mix/$v"
    rm -rf "$m"
    args="${v//+/ }"
    [[ $v == as-run ]] && args=""
    # shellcheck disable=SC2086
    /usr/bin/python3 "$ROOT/bench/mix_model.py" "$OUT/seed2/model/0" "$S" "$m" $args
    "$BUILD/skylay" ortho "$m" "$S/georef.txt" "$S/images" "$m/o" --threads "$THREADS" > /dev/null || continue
    echo "== seed 2, $v: $($CMP "$S" "$m/o" | grep -E "^offset_median_px|^line_spread" | tr '\n' ' ')"
  done
fi

if [[ $SECTIONS == *obliques* ]]; then
  # What the oblique photos add: seed 1 again without them in the photo folder.
  S="$OUT/survey1"
  [[ -d $S ]] || "$BUILD/skylay-sample" "$S" --seed 1 > /dev/null
  rm -rf "$OUT/no-obliques" && mkdir -p "$OUT/no-obliques/images"
  for f in "$S"/images/*; do
    grep -q "^$(basename "$f") oblique" "$S/truth/photos.txt" || ln -s "$f" "$OUT/no-obliques/images/"
  done
  ln -s "$S/truth" "$S/georef.txt" "$OUT/no-obliques/"
  one "seed1-no-obliques" "$OUT/no-obliques"
fi

if [[ $SECTIONS == *brighton* ]]; then
  # Real DJI photos without a calibration, against the orthophoto of the shared model (COLMAP's
  # own self-calibrated solution, from features at 2000 px) on each run's grid: two runs show the
  # mapper's spread from run to run, --no-adjust COLMAP's own alignment of the same flight, and
  # features at 3200 px (COLMAP's own default) the self-calibration's dependence on their size.
  DATA="$ROOT/../shared/data/brighton_beach"
  if [[ -d $DATA ]]; then
    ox="$(awk '$1=="ox"{print $2}' "$DATA/georef.txt")"; oy="$(awk '$1=="oy"{print $2}' "$DATA/georef.txt")"
    for name in brighton brighton-repeat brighton-no-adjust brighton-3200; do
      opts=()
      [[ $name == *no-adjust ]] && opts+=(--no-adjust)
      [[ $name == *3200 ]] && opts=(--max-image-size 3200)
      rm -rf "$OUT/$name"
      /usr/bin/time -f "wall %e s" "$BUILD/skylay" run "$DATA/images" "$OUT/$name" --threads "$THREADS" \
        --gsd 0.05 --no-tiles "${opts[@]}" > "$OUT/$name.log" 2>&1 \
        || { echo "$name: run failed"; tail -2 "$OUT/$name.log"; continue; }
      echo "== $name"
      stage_times "$OUT/$name.log"
      grep -E "^mean reprojection|^wall" "$OUT/$name.log"
      ext="$(gdalinfo "$OUT/$name/site_ortho.tif" | awk '/Upper Left/ {gsub(/[(),]/," "); ulx=$3; uly=$4} /Lower Right/ {gsub(/[(),]/," "); lrx=$3; lry=$4} END {print ulx, lry, lrx, uly}')"
      read -r ulx lry lrx uly <<< "$ext"
      "$BUILD/skylay" ortho "$DATA/model" "$DATA/georef.txt" "$DATA/images" "$OUT/${name}_shared" --gsd 0.05 \
        --threads "$THREADS" --extent "$(echo "$ulx - $ox" | bc -l)" "$(echo "$lry - $oy" | bc -l)" \
        "$(echo "$lrx - $ox" | bc -l)" "$(echo "$uly - $oy" | bc -l)" \
        > "$OUT/${name}_shared.log" 2>&1 || tail -2 "$OUT/${name}_shared.log"
      echo "against the shared model:"
      $CMP "$OUT/${name}_shared" "$OUT/$name/site" "$DATA/georef.txt" | grep -E "^offset_median|^offset_p90|^dsm_median_abs"
    done
    if [[ -f $OUT/brighton/site_ortho.tif && -f $OUT/brighton-repeat/site_ortho.tif ]]; then
      echo "== brighton against its repeat"
      $CMP "$OUT/brighton/site" "$OUT/brighton-repeat/site" "$DATA/georef.txt" | grep -E "^offset_median|^offset_p90|^dsm_median_abs"
    fi
  fi
fi

if [[ $SECTIONS == *scale* ]]; then
  S="$OUT/survey500"
  "$BUILD/skylay-sample" "$S" --lines 10 --per-line 50 --size 640x480 --points 20000 --no-truth > /dev/null
  mkdir -p "$S/prep"
  "$BUILD/skylay" prep "$S/images" "$S/list.txt" "$S/prep" > /dev/null
  for m in exhaustive spatial sequential; do
    rm -rf "$OUT/m500-$m"
    "$BUILD/skylay" sfm "$S/images" "$S/prep" "$OUT/m500-$m" --threads "$THREADS" --matching "$m" \
      > "$OUT/m500-$m.log" 2>&1 || tail -2 "$OUT/m500-$m.log"
    echo "== 500 photos, $m"
    stage_times "$OUT/m500-$m.log"
    grep -E "GPS residuals|points$" "$OUT/m500-$m.log"
  done
fi

if [[ $SECTIONS == *dense* ]]; then
  # The demo's survey with and without the dense points, then the dense step alone on the
  # sample's true poses (matching error without pose error) against the sparse true model.
  S="$OUT/demo-survey"
  "$BUILD/skylay-sample" "$S" --size 1200x900 --points 6000 > /dev/null
  one "demo" "$S"
  one "demo-no-dense" "$S"  --no-dense
  cmake --build "$BUILD" --target bench_dense > /dev/null
  for survey in "$S" "$OUT/survey1"; do
    [[ -d $survey ]] || continue
    name="$(basename "$survey")"
    "$BUILD/bench_dense" "$survey/model" "$survey/images" "$OUT/true-dense-$name" | sed "s/^/== $name true poses, dense: /"
    for m in "$survey/model" "$OUT/true-dense-$name"; do
      "$BUILD/skylay" ortho "$m" "$survey/georef.txt" "$survey/images" "$OUT/true-$name-$(basename "$m")" \
        --threads "$THREADS" > /dev/null || continue
      echo "== $name true poses, $(basename "$m")"
      $CMP "$survey" "$OUT/true-$name-$(basename "$m")" | grep -E "offset|spread|dsm"
    done
  done
fi
