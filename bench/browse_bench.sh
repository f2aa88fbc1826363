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

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO_ROOT/bench/$(basename "${BASH_SOURCE[0]}")"
TAMSEL_BIN="${BENCH_TAMSEL_BIN:-$REPO_ROOT/build/release/tamsel/tamsel}"
readonly REPO_ROOT SELF TAMSEL_BIN

readonly ENTRIES="${BENCH_ENTRIES:-10000}"
readonly RUNS="${BENCH_RUNS:-30}"
# The port only exists inside the private namespace: it cannot clash.
readonly PORT=18097
readonly STARTUP_TIMEOUT_S=60
# One curl process sends this many requests over one keep-alive connection,
# so the per-request figure leaves curl's own start-up out.
readonly REQUESTS_PER_CONNECTION=10

log() { printf 'browse_bench: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build.
# ---------------------------------------------------------------------------

install_missing_tools() {
  local -A package_of=([hyperfine]=hyperfine [curl]=curl [python3]=python3 [unshare]=util-linux [ip]=iproute2)
  local missing=() cmd
  for cmd in "${!package_of[@]}"; do
    command -v "$cmd" >/dev/null 2>&1 || missing+=("${package_of[$cmd]}")
  done
  ((${#missing[@]} == 0)) && return 0
  ((EUID == 0)) || die "missing ${missing[*]}; install them or run as root"
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_tamsel() {
  if [[ -n "${BENCH_TAMSEL_BIN:-}" ]]; then
    [[ -x "$TAMSEL_BIN" ]] || die "BENCH_TAMSEL_BIN=$TAMSEL_BIN is not an executable"
    log "using prebuilt $TAMSEL_BIN"
    return 0
  fi
  log "building release tamsel"
  (cd "$REPO_ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target tamsel) >&2
  [[ -x "$TAMSEL_BIN" ]] || die "no binary at $TAMSEL_BIN after the build"
}

enter_private_network() {
  ((EUID == 0)) || die "needs root for the private network namespace (unshare --net)"
  log "entering a private network namespace"
  exec unshare --net -- env BENCH_IN_NETNS=1 "BENCH_ENTRIES=$ENTRIES" "BENCH_RUNS=$RUNS" \
    "BENCH_TAMSEL_BIN=$TAMSEL_BIN" bash "$SELF"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

WORK_DIR=""
TAMSEL_PID=""

bring_up_loopback_only() {
  ip link set lo up
  local others
  others="$(ip -o link show | awk -F': ' '$2 != "lo" { print $2 }')"
  [[ -z "$others" ]] || die "network namespace has more than loopback: $others"
}

cleanup() {
  if [[ -n "$TAMSEL_PID" ]] && kill -0 "$TAMSEL_PID" 2>/dev/null; then
    kill -TERM "$TAMSEL_PID" 2>/dev/null || true
    wait "$TAMSEL_PID" 2>/dev/null || true
  fi
  [[ -n "$WORK_DIR" ]] && rm -rf -- "$WORK_DIR"
}

# The listed folder: about one entry in four a folder, the rest files of
# assorted sizes (sparse, so nothing is written), names in mixed case so the
# sort has work to do.
make_folder() {
  WORK_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tamsel-browse-bench.XXXXXX")"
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

fetch() { curl --noproxy '*' --silent --show-error --max-time 30 "$@"; }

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
  local deadline=$((SECONDS + STARTUP_TIMEOUT_S))
  until fetch --fail --output /dev/null "http://127.0.0.1:$PORT/v1/health" 2>/dev/null; do
    kill -0 "$TAMSEL_PID" 2>/dev/null || { tail -n 20 "$WORK_DIR/tamsel.log" >&2; die "tamsel exited"; }
    ((SECONDS < deadline)) || die "tamsel did not answer /v1/health within ${STARTUP_TIMEOUT_S}s"
    sleep 0.2
  done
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
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  bring_up_loopback_only
  make_folder
  cd "$WORK_DIR"
  start_tamsel
  BROWSE_URL="http://127.0.0.1:$PORT/v1/fs/browse?path=big"
  check_listing
  run_hyperfine
  report
}

main() {
  if [[ "${BENCH_IN_NETNS:-}" == 1 ]]; then
    run_inside_namespace
  else
    install_missing_tools
    build_tamsel
    enter_private_network
  fi
}

main "$@"
