#!/usr/bin/env bash
# The main job on the built-in sample: a synthetic survey is generated, prepared and
# turned into an orthophoto.
set -euo pipefail
BUILD="$1"
OUT="$BUILD/demo"
echo "the demo is not wired up yet" >&2
exit 1
