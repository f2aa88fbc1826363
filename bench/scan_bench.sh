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
set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly REPO_ROOT
readonly FILES="${BENCH_FILES:-100000}"
readonly FOLDERS="${BENCH_FOLDERS:-5000}"
readonly RUNS="${BENCH_RUNS:-5}"
readonly BUILD="${BENCH_BUILD:-$REPO_ROOT/build/scan-bench}"
readonly DRIVER="$BUILD/sdk/morvane_scan_bench"

log() { printf 'scan_bench: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

command -v python3 >/dev/null || die "python3 is needed to generate the tree"
[[ -x /usr/bin/time ]] || die "/usr/bin/time (Debian package 'time') is needed for the peak memory"

log "building the driver (Release) in $BUILD"
cmake -S "$REPO_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD" --target morvane_scan_bench >&2

WORK="$(mktemp -d "${TMPDIR:-/tmp}/scan-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
ROOT="$WORK/share"
DATA="$WORK/data"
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

# Median of the values on stdin (one per line).
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now_us() { echo $(($(date +%s%N) / 1000)); }

# Warm the caches once so every contender reads the same warm tree.
find "$ROOT" -printf '%s %T@\n' >/dev/null

find_us=()
full_us=()
cached_us=()
full_mem=0
cached_mem=0
find_mem=0
for ((i = 0; i < RUNS; i++)); do
  start=$(now_us)
  /usr/bin/time -f '%M' -o "$WORK/find.mem" find "$ROOT" -printf '%s %T@\n' >/dev/null
  find_us+=($(($(now_us) - start)))
  find_mem=$(cat "$WORK/find.mem")

  out=$(/usr/bin/time -f '%M' -o "$WORK/full.mem" "$DRIVER" full "$ROOT" "$DATA")
  full_us+=("$(sed -n 's/.*listing_us=\([0-9]*\).*/\1/p' <<<"$out")")
  full_mem=$(cat "$WORK/full.mem")
  full_line=$out

  out=$(/usr/bin/time -f '%M' -o "$WORK/cached.mem" "$DRIVER" cached "$ROOT" "$DATA")
  cached_us+=("$(sed -n 's/.*listing_us=\([0-9]*\).*/\1/p' <<<"$out")")
  cached_mem=$(cat "$WORK/cached.mem")
  cached_line=$out
done

find_med=$(printf '%s\n' "${find_us[@]}" | median)
full_med=$(printf '%s\n' "${full_us[@]}" | median)
cached_med=$(printf '%s\n' "${cached_us[@]}" | median)

echo "tree: $FILES files in $FOLDERS folders, $(($FILES / 5)) videos; $RUNS runs, medians"
echo "last full run:   $full_line"
echo "last cached run: $cached_line"
printf '%-34s %10.1f ms  peak %7d KiB\n' "find -printf '%s %T@' (process)" "$(bc -l <<<"$find_med/1000")" "$find_mem"
printf '%-34s %10.1f ms  peak %7d KiB\n' "full scan + cache write" "$(bc -l <<<"$full_med/1000")" "$full_mem"
printf '%-34s %10.1f ms  peak %7d KiB\n' "start with a valid cache" "$(bc -l <<<"$cached_med/1000")" "$cached_mem"
printf 'full scan / find   = %.2f   (aim <= 2)\n' "$(bc -l <<<"$full_med/$find_med")"
printf 'full scan / cached = %.1f   (aim >= 10)\n' "$(bc -l <<<"$full_med/$cached_med")"
