#!/usr/bin/env bash
# Folder scan of the link SDK against `find`, and a start with a valid cache.
#
# Generates a tree of BENCH_FILES files in BENCH_FOLDERS folders (one file in
# five a video, the rest other files) in a temporary folder, then times, in
# the same run and on the same (warm) tree:
#   find ROOT -printf '%s %T@\n'         the reference: every entry, stat'ed
#   a full scan (walk + cache file)      morvane_scan_bench full
#   a start with a valid cache           morvane_scan_bench cached
# and prints the ratios full/find and full/cached with the peak memory of
# each run. The driver calls the scan directly: no SDK sockets, no network.
#
#   bench/scan_bench.sh
#
# Environment:
#   BENCH_FILES    files in the tree        (default 100000)
#   BENCH_FOLDERS  folders in the tree      (default 5000)
#   BENCH_RUNS     timed runs, median kept  (default 5)
#   BENCH_BUILD    build folder             (default build/scan-bench, Release)
#
# Like every benchmark here, everything after the build runs inside a private
# network namespace with only loopback up: the driver opens no socket, and
# that stays true whatever the SDK code it links does.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly FILES="${BENCH_FILES:-100000}"
readonly FOLDERS="${BENCH_FOLDERS:-5000}"
readonly RUNS="${BENCH_RUNS:-5}"
BUILD="${BENCH_BUILD:-$REPO_ROOT/build/scan-bench}"
# Absolute, so the copy inside the namespace finds the same folder.
[[ "$BUILD" = /* ]] || BUILD="$PWD/$BUILD"
readonly BUILD
readonly DRIVER="$BUILD/sdk/morvane_scan_bench"

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build.
# ---------------------------------------------------------------------------

# python3 generates the tree, bc does the arithmetic of the report, and
# /usr/bin/time (not the shell keyword) reports the peak memory.
install_missing_tools() {
  install_missing_packages python3=python3 bc=bc /usr/bin/time=time unshare=util-linux ip=iproute2
}

# Its own Release folder rather than the release preset: the driver is the
# only target, and the tests need not be configured.
build_driver() {
  log "building the driver (Release) in $BUILD"
  cmake -S "$REPO_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$BUILD" --target morvane_scan_bench >&2
  [[ -x "$DRIVER" ]] || die "no driver at $DRIVER after the build"
}

# Everything the copy inside the namespace needs to know, fully resolved.
enter_private_network_with_settings() {
  enter_private_network "BENCH_FILES=$FILES" "BENCH_FOLDERS=$FOLDERS" "BENCH_RUNS=$RUNS" "BENCH_BUILD=$BUILD"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

ROOT=""  # the scanned tree
DATA=""  # the SDK's data folder, where the cache file goes

generate_tree() {
  ROOT="$WORK_DIR/share"
  DATA="$WORK_DIR/data"
  mkdir -p "$DATA"
  log "generating $FILES files in $FOLDERS folders under $ROOT"
  python3 - "$ROOT" "$FILES" "$FOLDERS" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# Folders two levels deep: sqrt-ish fan-out at the top, the rest below.
top = max(1, int(folders ** 0.5))
paths = []
for i in range(folders):
    if i < top:
        p = os.path.join(root, "top%03d" % i)
    else:
        p = os.path.join(root, "top%03d" % (i % top), "sub%05d" % i)
    paths.append(p)
for p in paths:
    os.makedirs(p, exist_ok=True)
for n in range(files):
    folder = paths[n % folders]
    # One file in five a video, spread over every folder.
    name = ("clip%06d.mkv" if (n // folders) % 5 == 0 else "note%06d.txt") % n
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"x" * (n % 97))
PY
}

# Median of the values on stdin (one per line).
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now_us() { echo $(($(date +%s%N) / 1000)); }
# The scan time the driver reports, in microseconds.
listing_us() { sed -n 's/.*listing_us=\([0-9]*\).*/\1/p' <<<"$1"; }

# Durations of each run in microseconds, and the last run's peak memory (KiB)
# and driver output line.
find_us=() full_us=() cached_us=()
find_mem=0 full_mem=0 cached_mem=0
full_line="" cached_line=""

# find is timed as a whole process, the scan inside the driver, so find's
# start-up counts against the reference. Each run does all three in turn.
time_runs() {
  local i start out
  # Warm the caches once so every contender reads the same warm tree.
  find "$ROOT" -printf '%s %T@\n' >/dev/null
  for ((i = 0; i < RUNS; i++)); do
    start=$(now_us)
    /usr/bin/time -f '%M' -o "$WORK_DIR/find.mem" find "$ROOT" -printf '%s %T@\n' >/dev/null
    find_us+=($(($(now_us) - start)))
    find_mem=$(cat "$WORK_DIR/find.mem")

    out=$(/usr/bin/time -f '%M' -o "$WORK_DIR/full.mem" "$DRIVER" full "$ROOT" "$DATA")
    full_us+=("$(listing_us "$out")")
    full_mem=$(cat "$WORK_DIR/full.mem")
    full_line=$out

    out=$(/usr/bin/time -f '%M' -o "$WORK_DIR/cached.mem" "$DRIVER" cached "$ROOT" "$DATA")
    cached_us+=("$(listing_us "$out")")
    cached_mem=$(cat "$WORK_DIR/cached.mem")
    cached_line=$out
  done
}

report() {
  local find_med full_med cached_med
  find_med=$(printf '%s\n' "${find_us[@]}" | median)
  full_med=$(printf '%s\n' "${full_us[@]}" | median)
  cached_med=$(printf '%s\n' "${cached_us[@]}" | median)

  echo "tree: $FILES files in $FOLDERS folders, $((FILES / 5)) videos; $RUNS runs, medians"
  echo "last full run:   $full_line"
  echo "last cached run: $cached_line"
  printf '%-34s %10.1f ms  peak %7d KiB\n' "find -printf '%s %T@' (process)" "$(bc -l <<<"$find_med/1000")" "$find_mem"
  printf '%-34s %10.1f ms  peak %7d KiB\n' "full scan + cache write" "$(bc -l <<<"$full_med/1000")" "$full_mem"
  printf '%-34s %10.1f ms  peak %7d KiB\n' "start with a valid cache" "$(bc -l <<<"$cached_med/1000")" "$cached_mem"
  printf 'full scan / find   = %.2f   (aim <= 2)\n' "$(bc -l <<<"$full_med/$find_med")"
  printf 'full scan / cached = %.1f   (aim >= 10)\n' "$(bc -l <<<"$full_med/$cached_med")"
}

run_inside_namespace() {
  clean_up_on_exit
  bring_up_loopback
  make_work_dir
  generate_tree
  time_runs
  report
}

bench_main build_driver
