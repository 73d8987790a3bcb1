#!/usr/bin/env bash
# One entry for developers and CI: installs what is missing, builds, tests, runs the demo.
#   scripts/dev.sh test [--sanitize]   install, build, run the whole test suite
#   scripts/dev.sh demo                install, build, run the main job on the built-in sample
#   scripts/dev.sh build [--sanitize]  install and build only
#   scripts/dev.sh deps                install what is missing only
#   scripts/dev.sh packages            install the missing Debian packages only (fuzz/run.sh)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ACTION="${1:-test}"
shift || true
SANITIZE=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) SANITIZE=1 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done
if [[ $SANITIZE == 1 ]]; then BUILD="$ROOT/build-sanitize"; else BUILD="$ROOT/build"; fi
JOBS="$(nproc)"

PACKAGES=(g++ cmake ninja-build pkg-config libtiff-dev libgeotiff-dev libproj-dev proj-data
  libturbojpeg0-dev libjpeg62-turbo-dev libdeflate-dev libpng-dev libgtest-dev libceres-dev gdal-bin python3-gdal libimage-exiftool-perl python3-onnx
  python3-numpy chromium colmap
  clang libclang-rt-14-dev libomp-14-dev)  # the last three: the clang build of fuzz/run.sh
ONNX_VERSION=1.30.0
# sha256 of bin/napi-v6/linux/x64/libonnxruntime.so.1 in that package: the library is loaded
# into the program, so a download that differs is refused.
ONNX_LIB_SHA256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23

LEAFLET_VERSION=1.9.4
# sha256 of the npm tarball leaflet-1.9.4.tgz: the viewer that tiles writes ships its files.
LEAFLET_SHA256=84c65a256e50657896f54c33bd857b6849ebe94c817803be818bf32a3dde0b77

as_root() { if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Fetches the npm tarball of package@version into a folder, with a few tries for a flaky network.
npm_pack() {
  local spec="$1" into="$2"
  if ! command -v npm >/dev/null; then
    PACKAGES=(npm) install_packages
  fi
  local attempt
  for attempt in 1 2 3; do
    (cd "$into" && npm pack --silent "$spec" >/dev/null) && break
    [[ $attempt == 3 ]] && { echo "cannot fetch $spec from npm" >&2; exit 1; }
    sleep 5
  done
}

# ONNX Runtime has no Debian package: its shared library comes from the npm package
# onnxruntime-node, and superres loads it from lib/ beside the executable.
install_onnxruntime() {
  local lib="$BUILD/lib/libonnxruntime.so.1"
  [[ -f $lib ]] && return 0
  # The other build folder may hold the same checked library already.
  local other
  for other in "$ROOT"/build*/lib/libonnxruntime.so.1; do
    if [[ -f $other ]] && [[ "$(sha256sum "$other" | cut -d' ' -f1)" == "$ONNX_LIB_SHA256" ]]; then
      mkdir -p "$BUILD/lib"
      cp "$other" "$lib"
      return 0
    fi
  done
  local tmp
  tmp="$(mktemp -d)"
  npm_pack "onnxruntime-node@$ONNX_VERSION" "$tmp"
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  local got
  got="$(sha256sum "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" | cut -d' ' -f1)"
  if [[ $got != "$ONNX_LIB_SHA256" ]]; then
    rm -rf "$tmp"
    echo "libonnxruntime.so.1 from onnxruntime-node@$ONNX_VERSION has sha256 $got, expected $ONNX_LIB_SHA256" >&2
    exit 1
  fi
  mkdir -p "$BUILD/lib"
  mv "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$lib"
  rm -rf "$tmp"
}

# The viewer that tiles writes uses Leaflet, copied from share/leaflet beside the executable.
install_leaflet() {
  local dir="$BUILD/share/leaflet"
  [[ -f $dir/leaflet.js && -f $dir/leaflet.css && -f $dir/LICENSE && -d $dir/images ]] && return 0
  # The other build folder may hold the files of the checked package already.
  local other
  for other in "$ROOT"/build*/share/leaflet; do
    if [[ $other != "$dir" && -f $other/leaflet.js && -f $other/leaflet.css && -f $other/LICENSE &&
      -d $other/images ]]; then
      mkdir -p "$BUILD/share"
      rm -rf "$dir"
      cp -r "$other" "$dir"
      return 0
    fi
  done
  local tmp
  tmp="$(mktemp -d)"
  npm_pack "leaflet@$LEAFLET_VERSION" "$tmp"
  local got
  got="$(sha256sum "$tmp/leaflet-$LEAFLET_VERSION.tgz" | cut -d' ' -f1)"
  if [[ $got != "$LEAFLET_SHA256" ]]; then
    rm -rf "$tmp"
    echo "leaflet-$LEAFLET_VERSION.tgz has sha256 $got, expected $LEAFLET_SHA256" >&2
    exit 1
  fi
  tar -xzf "$tmp/leaflet-$LEAFLET_VERSION.tgz" -C "$tmp" package/LICENSE package/dist/leaflet.js \
    package/dist/leaflet.css package/dist/images
  mkdir -p "$dir/images"
  cp "$tmp/package/dist/leaflet.js" "$tmp/package/dist/leaflet.css" "$tmp/package/LICENSE" "$dir/"
  cp "$tmp/package/dist/images/"*.png "$dir/images/"
  rm -rf "$tmp"
}

configure_and_build() {
  local flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
  if [[ $SANITIZE == 1 ]]; then flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYLAY_SANITIZE=ON); fi
  cmake -S "$ROOT" -B "$BUILD" "${flags[@]}" >/dev/null
  cmake --build "$BUILD" -j "$JOBS"
}

deps() {
  install_packages
  install_onnxruntime
  install_leaflet
}

case "$ACTION" in
  deps) deps ;;
  packages) install_packages ;;
  build) deps; configure_and_build ;;
  test)
    deps
    configure_and_build
    if [[ $SANITIZE == 1 ]]; then
      export ASAN_OPTIONS=detect_leaks=1
      export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    fi
    ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
    ;;
  demo)
    deps
    configure_and_build
    bash "$ROOT/scripts/demo.sh" "$BUILD"
    ;;
  *) echo "usage: scripts/dev.sh test|demo|build|deps|packages [--sanitize]" >&2; exit 2 ;;
esac
