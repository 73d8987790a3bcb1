#!/usr/bin/env bash
# Builds a fuzz target with clang's libFuzzer (ASan + UBSan) and runs it.
#   fuzz/run.sh [seconds] [photo_metadata|ortho_levels|tiff_directory]
#     default 180 s on photo_metadata; corpus kept in build-fuzz/corpus (build-fuzz/corpus-<target>);
#     tiff_directory is the in-place tag patch of shift
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-180}"
TARGET="${2:-photo_metadata}"
OUT="$ROOT/build-fuzz"

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null |
  grep -q "install ok installed"; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

if [[ $TARGET == tiff_directory ]]; then
  mkdir -p "$OUT/corpus-tiff_directory"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" "$ROOT/fuzz/tiff_directory_fuzz.cpp" "$ROOT/geo/tiff_directory.cpp" -o "$OUT/tiff_directory_fuzz"
  # Seeds: the heads of the real GeoTIFFs, where they are present.
  DATA="$ROOT/../shared/data"
  if [[ -d $DATA ]] && [[ -z $(ls -A "$OUT/corpus-tiff_directory") ]]; then
    i=0
    while IFS= read -r -d '' tif; do
      head -c 65536 "$tif" >"$OUT/corpus-tiff_directory/seed$((i++))"
    done < <(find "$DATA" -iname '*.tif' -print0)
  fi
  cd "$OUT"
  exec ./tiff_directory_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 \
    -print_final_stats=1 corpus-tiff_directory
fi
if [[ $TARGET == ortho_levels ]]; then
  # GeoTIFF orthophotos as tiles reads them; seeds are small RGBA GeoTIFFs made with GDAL.
  CORPUS="$OUT/corpus-ortho_levels"
  mkdir -p "$CORPUS"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" -I/usr/include/geotiff "$ROOT/fuzz/ortho_levels_fuzz.cpp" "$ROOT/web/ortho_levels.cpp" \
    "$ROOT/geo/geotiff_georef.cpp" "$ROOT/geo/tiff_file.cpp" "$ROOT/geo/tile_codec.cpp" "$ROOT/geo/wgs84_transform.cpp" \
    "$ROOT/core/format.cpp" "$ROOT/geo/tiff_messages.cpp" -ltiff -lgeotiff -lproj -ldeflate \
    -o "$OUT/ortho_levels_fuzz"
  if [[ -z $(ls -A "$CORPUS") ]] && command -v gdal_translate >/dev/null; then
    gdal_create -q -of GTiff -outsize 40 30 -bands 4 -burn 90 -co TILED=YES -co BLOCKXSIZE=16 \
      -co BLOCKYSIZE=16 -co COMPRESS=DEFLATE -co PREDICTOR=2 -co ALPHA=YES -a_srs EPSG:32633 \
      -a_ullr 500000 5000030 500040 5000000 "$CORPUS/seed0.tif"
    cp "$CORPUS/seed0.tif" "$CORPUS/seed1.tif"
    gdaladdo -q "$CORPUS/seed1.tif" 2 >/dev/null 2>&1 || true
  fi
  cd "$OUT"
  status=0
  ./ortho_levels_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 \
    -print_final_stats=1 "$CORPUS" || status=$?
  rm -f /tmp/skylay-ortho-fuzz-*.tif
  exit "$status"
fi

mkdir -p "$OUT/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" "$ROOT/fuzz/photo_metadata_fuzz.cpp" "$ROOT/prep/photo_metadata.cpp" \
  -o "$OUT/photo_metadata_fuzz"

# Seeds: the first 64 KiB of the real photos, where they are present.
DATA="$ROOT/../shared/data"
if [[ -d $DATA ]] && [[ -z $(ls -A "$OUT/corpus") ]]; then
  i=0
  while IFS= read -r -d '' photo; do
    head -c 65536 "$photo" >"$OUT/corpus/seed$((i++))"
  done < <(find "$DATA" -iname '*.jp*g' -not -path '*web_tiles*' -print0)
fi

cd "$OUT"
./photo_metadata_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=131072 -timeout=10 \
  -dict="$ROOT/fuzz/photo_metadata.dict" -print_final_stats=1 corpus
