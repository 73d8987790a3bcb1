#!/usr/bin/env bash
# Builds a fuzz target with clang's libFuzzer (ASan + UBSan) and runs it.
#   fuzz/run.sh [seconds] [target]   default 180 s on photo_metadata; the other target is
#                                    tiff_directory (the in-place tag patch of shift)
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
  mkdir -p "$OUT/corpus-tiff"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT" "$ROOT/fuzz/tiff_directory_fuzz.cpp" "$ROOT/geo/tiff_directory.cpp" -o "$OUT/tiff_directory_fuzz"
  # Seeds: the heads of the real GeoTIFFs, where they are present.
  DATA="$ROOT/../shared/data"
  if [[ -d $DATA ]] && [[ -z $(ls -A "$OUT/corpus-tiff") ]]; then
    i=0
    while IFS= read -r -d '' tif; do
      head -c 65536 "$tif" >"$OUT/corpus-tiff/seed$((i++))"
    done < <(find "$DATA" -iname '*.tif' -print0)
  fi
  cd "$OUT"
  exec ./tiff_directory_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 \
    -print_final_stats=1 corpus-tiff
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
