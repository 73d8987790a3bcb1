#!/usr/bin/env bash
# The ortho command on a large sample survey (about 200 photos of 4000 x 3000 pixels): wall
# time, peak memory and file size of the whole command on all cores and on one thread, its
# phases on all cores (before, in and after the tile loop), then the tile-loop figures and
# the run's floor (bench_ortho: decoding the photos once plus compressing every level of the
# command's orthophoto once, over the cores). Given an older skylay
# binary, the same runs of it too, as ratios, with the decoded pixels of both compared
# (also on Brighton Beach when ../shared/data is there).
#   bash bench/bench_ortho.sh [build_dir] [cache_mb] [old_skylay]
# SURVEY=dir uses another survey folder (made with skylay-sample). Where perf works, the
# one-thread runs are recorded and the share of the rendering code (the tile renderer's
# own functions) printed for both; for a stripped old binary OLD_SYMBOLS names an
# unstripped build of the same code. Runs on every core it may use (taskset limits it).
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

PERF=()
if command -v perf >/dev/null && perf record -q -o "$OUT/probe.data" true >/dev/null 2>&1; then
  PERF=(perf record -q -F 999 -o)
fi

# Reads a run's standard output as it comes and prints "loop after colour": the seconds from
# the "orthophoto " line (printed and flushed just before the tile loop) to the last
# PROGRESS line, from there to the last line (the rest of the output comes at the exit),
# and the colour balance's own time from its line.
PHASES='
import sys, time
t0 = time.monotonic(); start = end = None; colour = 0.0; last = 0.0
for line in sys.stdin:
    last = t = time.monotonic() - t0
    if line.startswith("orthophoto "): start = t
    elif line.startswith("colour balance in "): colour = float(line.split()[3])
    elif line.startswith("PROGRESS "):
        done, total = line.split()[1].split("/")
        if done == total: end = t
if start is not None and end is not None: print("%.3f %.3f %.3f" % (end - start, last - end, colour))
'

# run NAME EXE THREADS MODEL GEOREF IMAGES: prints "seconds peak_kib bytes" and keeps the output;
# a one-thread run is recorded by perf (where it works) into NAME.perf; NAME.phases gets the
# phases of the run (PHASES).
run() {
  local name="$1" exe="$2" threads="$3"
  shift 3
  local env=() rec=()
  [[ $threads != all ]] && env=(OMP_NUM_THREADS="$threads")
  [[ $threads == 1 && ${#PERF[@]} -gt 0 ]] && rec=("${PERF[@]}" "$OUT/$name.perf")
  env "${env[@]}" /usr/bin/time -f "%e %M" -o "$OUT/$name.time" \
    "${rec[@]}" "$exe" ortho "$1" "$2" "$3" "$OUT/$name" --cache-mb "$CACHE" 2>"$OUT/$name.err" |
    python3 -c "$PHASES" >"$OUT/$name.phases"
  echo "$(cat "$OUT/$name.time") $(stat -c %s "$OUT/${name}_ortho.tif")"
}

# phases NAME FIGURES: "before loop after colour" in seconds: before the tile loop (the
# command's wall time less the loop and what follows it), the loop, after it (to the exit),
# and the colour balance (part of before).
phases() {
  read -r s _ <<<"$2"
  read -r loop after colour <"$OUT/$1.phases" || return 0
  awk -v s="$s" -v l="$loop" -v a="$after" -v c="$colour" 'BEGIN { printf "%.3f %.3f %.3f %.3f", s - l - a, l, a, c }'
}

# phase_report LABEL NEW_NAME NEW_FIGURES [OLD_NAME OLD_FIGURES]
phase_report() {
  local new old
  new=$(phases "$2" "$3")
  [[ -n $new ]] || return 0
  read -r b l a c <<<"$new"
  printf "%-28s before the loop %.2f s (colour balance %.2f s), tile loop %.2f s, after it %.2f s" "$1" "$b" "$c" "$l" "$a"
  if [[ -n ${4:-} ]]; then
    old=$(phases "$4" "$5")
    if [[ -n $old ]]; then
      read -r ob ol oa oc <<<"$old"
      printf "  | old %.2f s (%.2f s), %.2f s, %.2f s: new/old %.3f, %.3f, %.3f" "$ob" "$oc" "$ol" "$oa" \
        "$(div "$b" "$ob")" "$(div "$l" "$ol")" "$(div "$a" "$oa")"
    fi
  fi
  echo
}

# rendering NAME EXE [SYMBOLS]: the percentage of NAME.perf's samples in the tile renderer's
# own functions of EXE; a stripped EXE's addresses are named from SYMBOLS (same code).
rendering() {
  [[ -f $OUT/$1.perf ]] || return 0
  local syms="${3:-$2}"
  perf report -i "$OUT/$1.perf" --no-children --sort dso,sym -F overhead,dso,sym --stdio 2>/dev/null |
    python3 -c '
import bisect, re, subprocess, sys
dso, syms = sys.argv[1], sys.argv[2]
table = []
for line in subprocess.run(["nm", "-C", "--defined-only", syms], capture_output=True, text=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[1] in "tTwW":
        table.append((int(parts[0], 16), parts[2]))
table.sort()
starts = [a for a, _ in table]
hot = re.compile(r"TileWork|renderTile|projectPoint|[oO]ccluded|bilinearRgb|sampleRgb|fillKeys|fillProjection|fillVignetting|[cC]ontributions8|projectEach|photosOfTiles|photoPlan|cacheFriendlyOrder|simulatedDecodes")
total = 0.0
for line in sys.stdin:
    m = re.match(r"\s*([0-9.]+)%\s+(\S+)\s+\[\.\]\s+(.*)", line)
    if not m or m.group(2) != dso:
        continue
    name = m.group(3).strip()
    if re.fullmatch(r"0x[0-9a-f]+", name):
        i = bisect.bisect_right(starts, int(name, 16)) - 1
        name = table[i][1] if i >= 0 else ""
    if hot.search(name):
        total += float(m.group(1))
print("%.2f" % total if table else "")
' "$(basename "$2")" "$syms"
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
# (Not for the one-thread runs: perf's start and end would count as phases there.)
phase_report "phases, all cores:" new-all "$newAll" ${OLD:+old-all "$oldAll"}
if ((${#PERF[@]})); then
  read -r s _ <<<"$newOne"
  newShare=$(rendering new-one "$BUILD/skylay")
  line=$(printf "rendering code, 1 thread: %s %% of %.2f s = %.2f s" "$newShare" "$s" "$(awk -v p="$newShare" -v s="$s" 'BEGIN { print p * s / 100 }')")
  if [[ -n $OLD ]]; then
    read -r os _ <<<"$oldOne"
    oldShare=$(rendering old-one "$OLD" "${OLD_SYMBOLS:-}")
    if [[ -n $oldShare && $oldShare != 0.00 ]]; then
      line+=$(printf " | old %s %% of %.2f s = %.2f s: rendering time new/old %.3f" "$oldShare" "$os" \
        "$(awk -v p="$oldShare" -v s="$os" 'BEGIN { print p * s / 100 }')" \
        "$(awk -v a="$newShare" -v s="$s" -v b="$oldShare" -v t="$os" 'BEGIN { printf "%.4f", a * s / (b * t) }')")
    else
      line+=" | old: no symbols (set OLD_SYMBOLS to an unstripped build of it)"
    fi
  fi
  echo "$line"
else
  echo "rendering code: perf is not available here"
fi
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
"$BUILD/bench_ortho" "$SURVEY" --cache-mb "$CACHE" --crop 0.5 --output "$OUT/new-all_ortho.tif" 2>&1 | tee "$OUT/loop.txt"
floor=$(awk '/^floor:/ { print $NF == "s" ? $(NF - 1) : $NF }' "$OUT/loop.txt")
fullFloor=$(awk '/full resolution alone the floor is/ { print $(NF - 1) }' "$OUT/loop.txt")
read -r s _ <<<"$newAll"
printf "whole command on all cores against its floor: %.2f s / %.2f s = %.2f x\n" "$s" "$floor" "$(div "$s" "$floor")"
[[ -n $fullFloor ]] &&
  printf "(against the floor with the full resolution's compression alone: %.2f s / %.2f s = %.2f x)\n" "$s" \
    "$fullFloor" "$(div "$s" "$fullFloor")"
allFloor=$(sed -n 's/^floor run on all .* = \([0-9.]*\) s (.*/\1/p' "$OUT/loop.txt")
[[ -n $allFloor ]] &&
  printf "whole command on all cores against the floor run on all cores: %.2f s / %.2f s = %.2f x\n" "$s" \
    "$allFloor" "$(div "$s" "$allFloor")"

# The machine's own ceiling for the loop's speed-up: a one-thread window as one process per
# core, all at once, against the same process alone. The processes share nothing, so what
# each loses is the machine's (its clock with every core busy, the shared cache, memory).
# Each copy holds up to about 1 GiB: no more copies than the free memory allows.
mapfile -t CPUS < <(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
free = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemAvailable:")) // (1 << 20)
print("\n".join(map(str, cpus[:max(1, min(len(cpus), free - 2))])))')
copy() {  # copy CPU: ns per pixel-core of the window on that cpu
  mkdir -p "$OUT/copy$1"
  TMPDIR="$OUT/copy$1" OMP_NUM_THREADS=1 taskset -c "$1" "$BUILD/bench_ortho" "$SURVEY" --cache-mb 600 \
    --crop 0.3 --threads 1 2>&1 | awk '/ns per pixel-core/ { print $(NF - 7) }'
}
alone=$(copy "${CPUS[0]}")
for c in "${CPUS[@]}"; do copy "$c" >"$OUT/copy$c.ns" & done
wait
together=$(cat "$OUT"/copy*.ns | awk '{ s += $1; n++ } END { printf "%.1f", s / n }')
printf "machine: the one-thread window as %d independent processes at once %.1f ns per pixel-core, alone %.1f: %.2f x cores at best\n" \
  "${#CPUS[@]}" "$together" "$alone" "$(div "$alone" "$together")"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
