#!/usr/bin/env bash
# Builds a libFuzzer target with clang (ASan + UBSan) and runs it.
#   fuzz/run.sh [target] [seconds]   targets: photo_metadata (default), colmap_binary, ortho_levels,
#                                    tiff_directory (the in-place tag patch of shift);
#                                    default 180 s; corpus kept in build-fuzz/corpus-<target>
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARGET="${1:-photo_metadata}"
SECONDS_TO_RUN="${2:-180}"
OUT="$ROOT/build-fuzz"
CORPUS="$OUT/corpus-$TARGET"

case "$TARGET" in
  photo_metadata)
    SOURCES=("$ROOT/prep/photo_metadata.cpp"); LIBS=()
    EXTRA=(-max_len=131072 -dict="$ROOT/fuzz/photo_metadata.dict") ;;
  colmap_binary)
    SOURCES=("$ROOT/model/colmap_binary.cpp" "$ROOT/model/colmap_model.cpp"); LIBS=()
    EXTRA=(-max_len=65536) ;;
  ortho_levels)
    # GeoTIFF orthophotos as tiles reads them.
    SOURCES=("$ROOT/web/ortho_levels.cpp" "$ROOT/geo/geotiff_georef.cpp" "$ROOT/geo/tiff_file.cpp"
      "$ROOT/geo/tile_codec.cpp" "$ROOT/geo/wgs84_transform.cpp" "$ROOT/core/format.cpp" "$ROOT/geo/tiff_messages.cpp")
    LIBS=(-I/usr/include/geotiff -ltiff -lgeotiff -lproj -ldeflate)
    EXTRA=(-max_len=65536) ;;
  tiff_directory)
    SOURCES=("$ROOT/geo/tiff_directory.cpp"); LIBS=()
    EXTRA=(-max_len=65536) ;;
  *) echo "unknown fuzz target $TARGET (photo_metadata, colmap_binary, ortho_levels, tiff_directory)" >&2; exit 2 ;;
esac

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null |
  grep -q "install ok installed"; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

mkdir -p "$CORPUS"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" "$ROOT/fuzz/${TARGET}_fuzz.cpp" "${SOURCES[@]}" "${LIBS[@]}" -o "$OUT/${TARGET}_fuzz"

# Seeds, where the inputs to make them are present.
if [[ -z $(ls -A "$CORPUS") ]]; then
  case "$TARGET" in
    photo_metadata)
      # The first 64 KiB of the real photos.
      DATA="$ROOT/../shared/data"
      if [[ -d $DATA ]]; then
        i=0
        while IFS= read -r -d '' photo; do
          head -c 65536 "$photo" >"$CORPUS/seed$((i++))"
        done < <(find "$DATA" -iname '*.jp*g' -not -path '*web_tiles*' -print0)
      fi
      ;;
    tiff_directory)
      # The heads of the real GeoTIFFs.
      DATA="$ROOT/../shared/data"
      if [[ -d $DATA ]]; then
        i=0
        while IFS= read -r -d '' tif; do
          head -c 65536 "$tif" >"$CORPUS/seed$((i++))"
        done < <(find "$DATA" -iname '*.tif' -print0)
      fi
      ;;
    colmap_binary)
      # A small model of every accepted camera kind, converted by COLMAP, in the target's framing.
      if command -v colmap >/dev/null; then
        tmp="$(mktemp -d)"
        mkdir -p "$tmp/text" "$tmp/bin"
        printf '1 SIMPLE_RADIAL 100 80 90 50 40 -0.1\n2 OPENCV 100 80 90 91 50 40 -0.1 0.02 0.001 0\n3 FULL_OPENCV 100 80 90 91 50 40 -0.1 0.02 0.001 0 0.1 0.2 0.3 0.4\n' >"$tmp/text/cameras.txt"
        printf '1 1 0 0 0 1 2 3 1 a.jpg\n10 20 1 30 40 -1\n2 0.5 0.5 0.5 0.5 0 0 9 3 b c.jpg\n11 21 1 12 22 2\n' >"$tmp/text/images.txt"
        printf '1 1 2 3 0 0 0 0.4 1 0 2 0\n2 4 5 6 9 9 9 0.6 2 1 1 0\n' >"$tmp/text/points3D.txt"
        colmap model_converter --input_path "$tmp/text" --output_path "$tmp/bin" --output_type BIN >/dev/null
        python3 - "$tmp/bin" "$CORPUS/seed0" <<'PY'
import struct, sys
d = sys.argv[1]
c, i, p = (open(f"{d}/{n}.bin", "rb").read() for n in ("cameras", "images", "points3D"))
open(sys.argv[2], "wb").write(struct.pack("<HH", len(c), len(i)) + c + i + p)
PY
        rm -rf "$tmp"
      fi
      ;;
    ortho_levels)
      # Small RGBA GeoTIFFs made with GDAL, one with an overview.
      if command -v gdal_create >/dev/null; then
        gdal_create -q -of GTiff -outsize 40 30 -bands 4 -burn 90 -co TILED=YES -co BLOCKXSIZE=16 \
          -co BLOCKYSIZE=16 -co COMPRESS=DEFLATE -co PREDICTOR=2 -co ALPHA=YES -a_srs EPSG:32633 \
          -a_ullr 500000 5000030 500040 5000000 "$CORPUS/seed0.tif"
        cp "$CORPUS/seed0.tif" "$CORPUS/seed1.tif"
        gdaladdo -q "$CORPUS/seed1.tif" 2 >/dev/null 2>&1 || true
      fi
      ;;
  esac
fi

cd "$OUT"
status=0
"./${TARGET}_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 "${EXTRA[@]}" -print_final_stats=1 "$CORPUS" ||
  status=$?
rm -f /tmp/skylay-ortho-fuzz-*.tif  # what the ortho_levels target leaves when it is stopped
exit "$status"
