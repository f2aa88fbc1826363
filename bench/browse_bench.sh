#!/usr/bin/env bash
# Time to list one large folder through GET /v1/fs/browse, next to the two
# usual command-line ways of listing the same folder with type and size:
# `ls -l` and `find -maxdepth 1 -printf`. Both read the same directory and
# the same metadata as the endpoint, so the ratios say what the HTTP round
# trip, the sort and the JSON cost on top, whatever the machine.
#
#   bench/browse_bench.sh
#
# Environment:
#   BENCH_ENTRIES     entries in the listed folder  (default 10000)
#   BENCH_RUNS        hyperfine runs per command    (default 30)
#   BENCH_TAMSEL_BIN  run this tamsel binary instead of building the
#                     release preset
#
# Everything after the build runs inside a private network namespace with
# only loopback up, so no packet can reach the machine's real networks.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A prebuilt binary (to compare two builds, say) skips the release build.
TAMSEL_BIN="$(tamsel_bin)"
readonly TAMSEL_BIN

readonly ENTRIES="${BENCH_ENTRIES:-10000}"
readonly RUNS="${BENCH_RUNS:-30}"
# The port only exists inside the private namespace: it cannot clash.
readonly PORT=18097
readonly STARTUP_TIMEOUT_S=60
# One curl process sends this many requests over one keep-alive connection,
# so the per-request figure leaves curl's own start-up out.
readonly REQUESTS_PER_CONNECTION=10
# A listing of ENTRIES entries can take a while on a busy machine.
FETCH_MAX_TIME_S=30

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build.
# ---------------------------------------------------------------------------

install_missing_tools() {
  install_missing_packages hyperfine=hyperfine curl=curl python3=python3 unshare=util-linux ip=iproute2
}

# Everything the copy inside the namespace needs to know, fully resolved.
enter_private_network_with_settings() {
  enter_private_network "BENCH_ENTRIES=$ENTRIES" "BENCH_RUNS=$RUNS" "BENCH_TAMSEL_BIN=$TAMSEL_BIN"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

TAMSEL_PID=""
BROWSE_URL="http://127.0.0.1:$PORT/v1/fs/browse?path=big"

# The listed folder: about one entry in four a folder, the rest files of
# assorted sizes (sparse, so nothing is written), names in mixed case so the
# sort has work to do.
make_folder() {
  mkdir -p "$WORK_DIR"/{data,shared/big}
  python3 - "$WORK_DIR/shared/big" "$ENTRIES" <<'PY'
import os, sys

folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    stem = ("Clip" if i % 3 else "clip") + f" {i * 7919 % count:05d}"
    if i % 4 == 0:
        os.mkdir(os.path.join(folder, stem))
    else:
        path = os.path.join(folder, stem + (".MKV" if i % 5 == 0 else ".mp4"))
        with open(path, "wb") as f:
            f.truncate(i * 4096)
PY
}

start_tamsel() {
  log "starting tamsel on 127.0.0.1:$PORT"
  NAS_BIND="127.0.0.1:$PORT" \
    NAS_BROWSE_ROOT="$WORK_DIR/shared" \
    NAS_DATA_DIR="$WORK_DIR/data" \
    MORVANE_BRIDGE_PATH="$WORK_DIR/no-bridge.so" \
    NO_COLOR=1 \
    SPDLOG_LEVEL=tamsel=warn \
    "$TAMSEL_BIN" >"$WORK_DIR/tamsel.log" 2>&1 &
  TAMSEL_PID=$!
  wait_for_health tamsel "$PORT" "$TAMSEL_PID" "$WORK_DIR/tamsel.log" "$STARTUP_TIMEOUT_S"
}

# The listing must be complete before it is worth timing.
check_listing() {
  fetch --fail --output "$WORK_DIR/listing.json" "$BROWSE_URL" || die "GET $BROWSE_URL failed"
  python3 - "$WORK_DIR/listing.json" "$ENTRIES" <<'PY' || die "the listing is not what the folder holds"
import json, sys

body = json.load(open(sys.argv[1], encoding="utf-8"))
entries = body["entries"]
assert body["ok"] and len(entries) == int(sys.argv[2]), len(entries)
dirs = [e for e in entries if e["is_dir"]]
assert entries[: len(dirs)] == dirs, "folders are not first"
PY
  log "GET $BROWSE_URL: $ENTRIES entries, $(wc -c <"$WORK_DIR/listing.json") bytes"
}

run_hyperfine() {
  local folder="$WORK_DIR/shared/big" urls=() i
  for ((i = 0; i < REQUESTS_PER_CONNECTION; i++)); do urls+=("$BROWSE_URL"); done
  # -N: no shell between hyperfine and the command, so nothing but the
  # command itself is timed. Standard output goes to /dev/null; --fail makes
  # an error answer stop the run instead of being timed.
  hyperfine -N --warmup 3 --runs "$RUNS" --style basic --export-json "$WORK_DIR/hyperfine.json" \
    -n "ls -l" "ls -l $folder" \
    -n "find -printf" "find $folder -maxdepth 1 -printf '%y %s %p\n'" \
    -n "curl health" "curl --noproxy * -sf http://127.0.0.1:$PORT/v1/health" \
    -n "curl browse" "curl --noproxy * -sf $BROWSE_URL" \
    -n "curl browse x$REQUESTS_PER_CONNECTION" "curl --noproxy * -sf ${urls[*]}" \
    >&2
}

report() {
  python3 - "$WORK_DIR/hyperfine.json" "$ENTRIES" "$REQUESTS_PER_CONNECTION" <<'PY'
import json, sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
entries, per_connection = int(sys.argv[2]), int(sys.argv[3])
ms = lambda name: results[name]["mean"] * 1000
sd = lambda name: results[name]["stddev"] * 1000
ls, find = ms("ls -l"), ms("find -printf")
one = ms("curl browse")
keep_alive = ms(f"curl browse x{per_connection}") / per_connection

print()
print(f"listing one folder of {entries} entries; mean of each command's run, milliseconds")
for name in results:
    print(f"  {name:<22} {ms(name):9.2f} ± {sd(name):6.2f}")
print(f"  {'browse per request':<22} {keep_alive:9.2f}   ({per_connection} requests on one connection)")
print()
print("ratios (lower is better for tamsel)")
print(f"  curl browse        / ls -l         {one / ls:6.2f}x")
print(f"  curl browse        / find -printf  {one / find:6.2f}x")
print(f"  browse per request / ls -l         {keep_alive / ls:6.2f}x")
print(f"  browse per request / find -printf  {keep_alive / find:6.2f}x")
PY
}

run_inside_namespace() {
  clean_up_on_exit TAMSEL_PID
  bring_up_loopback
  make_work_dir
  make_folder
  # Anything a tool writes to its working folder goes away with the rest.
  cd "$WORK_DIR"
  start_tamsel
  check_listing
  run_hyperfine
  report
}

bench_main build_tamsel_unless_prebuilt "$TAMSEL_BIN"
