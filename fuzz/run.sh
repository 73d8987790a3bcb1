#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) and runs them.
#   fuzz/run.sh [target[,target...]|all] [seconds]    default: all targets at once, 180 s each
# A target is fuzz/<target>_fuzz.cpp (listed in fuzz/CMakeLists.txt); fuzz/<target>.options
# holds extra libFuzzer flags and fuzz/<target>.dict a dictionary, both optional. Seeds are
# written afresh to build-fuzz/seeds/<target>; what the fuzzer finds stays in
# build-fuzz/corpus/<target>, crashing inputs in build-fuzz/crashes. Exits 1 if any target
# crashed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WHICH="${1:-all}"
SECONDS_TO_RUN="${2:-180}"
OUT="$ROOT/build-fuzz"

bash "$ROOT/scripts/dev.sh" packages
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKYLAY_FUZZ=ON -DSKYLAY_TESTS=OFF >/dev/null
cmake --build "$OUT" -j "$(nproc)"

ALL=()
for f in "$ROOT"/fuzz/*_fuzz.cpp; do
  name="$(basename "$f" _fuzz.cpp)"
  ALL+=("$name")
done
if [[ $WHICH == all ]]; then
  TARGETS=("${ALL[@]}")
else
  IFS=, read -r -a TARGETS <<<"$WHICH"
  for t in "${TARGETS[@]}"; do
    if [[ ! -f $ROOT/fuzz/${t}_fuzz.cpp ]]; then
      echo "unknown fuzz target $t; targets: ${ALL[*]}" >&2
      exit 2
    fi
  done
fi

# Fresh seeds for the targets of this run only, so that runs of other targets may go on.
NEW="$(mktemp -d "$OUT/seeds-new.XXXXXX")"
"$OUT/make_seeds" "$NEW" "$ROOT/../shared/data"
mkdir -p "$OUT/seeds" "$OUT/logs" "$OUT/crashes"
for t in "${TARGETS[@]}"; do
  rm -rf "${OUT:?}/seeds/$t"
  mkdir -p "$NEW/$t"
  mv "$NEW/$t" "$OUT/seeds/$t"
done
rm -rf "$NEW"

# libFuzzer stops at the first crash, leak or UBSan report and exits non-zero.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_target() {
  local t="$1" flags=()
  mkdir -p "$OUT/corpus/$t" "$OUT/seeds/$t"
  [[ -f $ROOT/fuzz/$t.dict ]] && flags+=("-dict=$ROOT/fuzz/$t.dict")
  if [[ -f $ROOT/fuzz/$t.options ]]; then
    local more=()
    read -r -a more <"$ROOT/fuzz/$t.options" || true  # a last line without its line feed
    flags+=("${more[@]}")
  fi
  (cd "$OUT" && "$OUT/${t}_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$OUT/crashes/$t-" "${flags[@]}" \
    "$OUT/corpus/$t" "$OUT/seeds/$t") >"$OUT/logs/$t.log" 2>&1
}

declare -A PIDS
for t in "${TARGETS[@]}"; do
  run_target "$t" &
  PIDS[$t]=$!
done
failed=0
for t in "${TARGETS[@]}"; do
  if wait "${PIDS[$t]}"; then status=ok; else status=CRASH; failed=1; fi
  done_line="$(grep -a 'DONE\|==ERROR\|runtime error' "$OUT/logs/$t.log" | tail -1 || true)"
  runs="$(grep -a 'stat::number_of_executed_units' "$OUT/logs/$t.log" | awk '{print $2}' || true)"
  echo "fuzz $t: $status, ${runs:-?} runs; ${done_line:-see $OUT/logs/$t.log}"
  [[ $status == ok ]] || tail -n 40 "$OUT/logs/$t.log" >&2
done
exit "$failed"
