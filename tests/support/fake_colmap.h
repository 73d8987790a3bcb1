#pragma once

namespace skylay::test {

// A stand-in for COLMAP: records each step's arguments and working folder in args_<step>.txt,
// fails the step named in FAKE_FAIL (status 3) or kills itself in FAKE_KILL, and has its
// mapper bring the text model in FAKE_MODEL (and a second one in FAKE_MODEL2) as COLMAP's
// binary output (through the real COLMAP's converter); the aligner is the real one.
inline const char* kFakeColmap = R"(#!/bin/sh
step="$1"; shift
printf '%s\n' "$PWD" "$QT_QPA_PLATFORM" "$@" > "args_$step.txt"
echo "fake $step output"
[ "$step" = "$FAKE_FAIL" ] && { echo "fake $step failing" >&2; exit 3; }
[ "$step" = "$FAKE_KILL" ] && kill -9 $$
if [ "$step" = mapper ] && [ -n "$FAKE_MODEL" ]; then
  while [ $# -gt 0 ]; do [ "$1" = --output_path ] && out="$2"; shift; done
  mkdir -p "$out/0"
  if [ -n "$FAKE_MODEL2" ]; then
    mkdir -p "$out/1"
    colmap model_converter --input_path "$FAKE_MODEL2" --output_path "$out/1" --output_type BIN || exit 1
  fi
  exec colmap model_converter --input_path "$FAKE_MODEL" --output_path "$out/0" --output_type BIN
fi
[ "$step" = model_aligner ] && exec colmap model_aligner "$@"
exit 0
)";

}  // namespace skylay::test
