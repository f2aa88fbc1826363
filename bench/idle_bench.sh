#!/usr/bin/env bash
# Idle cost of a running tamsel with the link SDK loaded: the bridge, the
# SDK, its four worker threads and their sockets, and nothing asking
# anything. Samples CPU time and resident memory over a window and compares
# them with the aim (under 1% of one core, under 30 MiB) and with a reference
# run in the same window: the same binary with the in-process backend (no
# bridge), so the ratio shows what the SDK itself adds.
#
#   bench/idle_bench.sh
#   BENCH_SECONDS=300 bench/idle_bench.sh
#
# Environment:
#   BENCH_SECONDS     sampling window in seconds             (default 60)
#   BENCH_BUILD_DIR   build folder of the release preset     (default build/release)
#   BENCH_SKIP_BUILD  1: measure what BENCH_BUILD_DIR holds without building
#
# Everything after the build runs inside a private network namespace with
# loopback and a veth pair (10.77.0.1/24 and fd77::1/64 on lan0), so the SDK
# finds usable addresses and opens its sockets, and nothing it sends can
# leave the namespace.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD_DIR="${BENCH_BUILD_DIR:-$RELEASE_BUILD_DIR}"
[[ "$BUILD_DIR" = /* ]] || BUILD_DIR="$REPO_ROOT/$BUILD_DIR"
readonly BUILD_DIR
readonly SECONDS_WINDOW="${BENCH_SECONDS:-60}"
readonly TAMSEL_BIN="$BUILD_DIR/tamsel/tamsel"
readonly BRIDGE_LIB="$BUILD_DIR/lib/libmorvane_bridge.so"

# Ports exist only inside the private namespace.
readonly SDK_HTTP_PORT=18097
readonly REFERENCE_HTTP_PORT=18096
readonly STARTUP_TIMEOUT_S=60
readonly AIM_CPU_PERCENT=1
readonly AIM_RSS_MIB=30
# Health and settings answer at once; anything slower is a failure.
FETCH_MAX_TIME_S=5

[[ "$SECONDS_WINDOW" =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a positive whole number"

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build.
# ---------------------------------------------------------------------------

install_missing_tools() {
  install_missing_packages curl=curl ip=iproute2 unshare=util-linux getconf=libc-bin
}

build() {
  if [[ "${BENCH_SKIP_BUILD:-0}" == 1 ]]; then
    log "using the build in $BUILD_DIR"
  else
    build_release_preset "$BUILD_DIR" tamsel morvane_bridge
  fi
  [[ -x "$TAMSEL_BIN" ]] || die "no tamsel at $TAMSEL_BIN"
  [[ -f "$BRIDGE_LIB" ]] || die "no bridge at $BRIDGE_LIB"
}

# Everything the copy inside the namespace needs to know, fully resolved.
enter_private_network_with_settings() {
  enter_private_network "BENCH_SECONDS=$SECONDS_WINDOW" "BENCH_BUILD_DIR=$BUILD_DIR"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

SDK_PID=""
REFERENCE_PID=""

# Loopback plus one veth pair, and nothing else: the SDK gets usable
# addresses, and every packet stays in the namespace.
set_up_network() {
  bring_up_loopback
  ip link add lan0 type veth peer name lan1
  ip addr add 10.77.0.1/24 dev lan0
  ip -6 addr add fd77::1/64 dev lan0 nodad
  ip link set lan0 up
  ip link set lan1 up
  require_only_interfaces lo lan0 lan1
}

# Starts tamsel in its own working folder (the SDK keeps its identity files
# there) with a clean environment; its pid goes to STARTED_PID.
STARTED_PID=""
start_tamsel() {
  local name="$1" port="$2" bridge="$3"
  local dir="$WORK_DIR/$name"
  mkdir -p "$dir"
  (cd "$dir" && exec env -i PATH="$PATH" NO_COLOR=1 NAS_BIND="127.0.0.1:$port" NAS_DATA_DIR="$dir/data" \
    NAS_BROWSE_ROOT="$dir/shared" MORVANE_RELAY_ADDRS= MORVANE_RELAY_HOSTS= MORVANE_BRIDGE_PATH="$bridge" "$TAMSEL_BIN" >"$dir/tamsel.log" 2>&1) &
  STARTED_PID=$!
}

expect_backend() {
  local name="$1" port="$2" backend="$3" settings
  settings="$(fetch "http://127.0.0.1:$port/v1/settings")"
  [[ "$settings" == *"\"backend\":\"$backend\""* ]] || die "$name tamsel does not run the $backend backend: $settings"
}

# Both servers side by side, each checked to run the backend it should.
start_both() {
  log "starting tamsel with the SDK ($BRIDGE_LIB) and a reference with the in-process backend"
  start_tamsel sdk "$SDK_HTTP_PORT" "$BRIDGE_LIB"
  SDK_PID=$STARTED_PID
  start_tamsel reference "$REFERENCE_HTTP_PORT" "$WORK_DIR/no-bridge.so"
  REFERENCE_PID=$STARTED_PID
  wait_for_health "sdk tamsel" "$SDK_HTTP_PORT" "$SDK_PID" "$WORK_DIR/sdk/tamsel.log" "$STARTUP_TIMEOUT_S"
  wait_for_health "reference tamsel" "$REFERENCE_HTTP_PORT" "$REFERENCE_PID" "$WORK_DIR/reference/tamsel.log" "$STARTUP_TIMEOUT_S"
  expect_backend sdk "$SDK_HTTP_PORT" morvane-linux
  expect_backend reference "$REFERENCE_HTTP_PORT" mock
  ss -H -ltn 'sport = :20330' | grep -q . || die "the SDK has no TCP listener on port 20330"
}

# Figures of the idle window, filled in by sample_idle.
START_SDK="" START_REF="" START_TIME="" END_SDK="" END_REF="" END_TIME=""
MAX_RSS_SDK=0 MAX_RSS_REF=0

# Samples CPU time at both ends of the window and the resident memory once a
# second in between, the largest kept; either server dying ends the run.
sample_idle() {
  log "sampling both for ${SECONDS_WINDOW}s"
  START_SDK="$(cpu_ticks "$SDK_PID")"
  START_REF="$(cpu_ticks "$REFERENCE_PID")"
  START_TIME="$EPOCHREALTIME"
  local rss i pid
  for ((i = 0; i < SECONDS_WINDOW; i++)); do
    sleep 1
    for pid in "$SDK_PID" "$REFERENCE_PID"; do
      kill -0 "$pid" 2>/dev/null || die "tamsel $pid exited while idle"
    done
    rss="$(status_kib "$SDK_PID" VmRSS)"
    ((rss > MAX_RSS_SDK)) && MAX_RSS_SDK=$rss
    rss="$(status_kib "$REFERENCE_PID" VmRSS)"
    ((rss > MAX_RSS_REF)) && MAX_RSS_REF=$rss
  done
  END_SDK="$(cpu_ticks "$SDK_PID")"
  END_REF="$(cpu_ticks "$REFERENCE_PID")"
  END_TIME="$EPOCHREALTIME"
}

# The report of the window, with the final VmHWM and thread counts read now,
# while both servers still run.
format_report() {
  local clk_tck hwm_sdk hwm_ref threads_sdk threads_ref
  clk_tck="$(getconf CLK_TCK)"
  hwm_sdk="$(status_kib "$SDK_PID" VmHWM)"
  hwm_ref="$(status_kib "$REFERENCE_PID" VmHWM)"
  threads_sdk="$(status_kib "$SDK_PID" Threads)"
  threads_ref="$(status_kib "$REFERENCE_PID" Threads)"

  awk -v tck="$clk_tck" -v wall_start="$START_TIME" -v wall_end="$END_TIME" \
    -v sdk_ticks="$((END_SDK - START_SDK))" -v ref_ticks="$((END_REF - START_REF))" \
    -v sdk_rss="$MAX_RSS_SDK" -v ref_rss="$MAX_RSS_REF" -v sdk_hwm="$hwm_sdk" -v ref_hwm="$hwm_ref" \
    -v sdk_threads="$threads_sdk" -v ref_threads="$threads_ref" \
    -v aim_cpu="$AIM_CPU_PERCENT" -v aim_rss="$AIM_RSS_MIB" '
    function ratio(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "n/a" }
    BEGIN {
      wall = wall_end - wall_start
      sdk_cpu = sdk_ticks / tck; ref_cpu = ref_ticks / tck
      sdk_pct = 100 * sdk_cpu / wall; ref_pct = 100 * ref_cpu / wall
      printf "idle window: %.1f s (clock tick %.3f s)\n\n", wall, 1 / tck
      printf "%-28s %8s %14s %15s %11s %8s\n", "", "CPU s", "% of one core", "VmRSS max MiB", "VmHWM MiB", "threads"
      printf "%-28s %8.2f %14.3f %15.1f %11.1f %8d\n", "tamsel + SDK (morvane-linux)", sdk_cpu, sdk_pct, sdk_rss / 1024, sdk_hwm / 1024, sdk_threads
      printf "%-28s %8.2f %14.3f %15.1f %11.1f %8d\n", "reference (in-process mock)", ref_cpu, ref_pct, ref_rss / 1024, ref_hwm / 1024, ref_threads
      printf "%-28s %8s %14s %15s %11s\n\n", "ratio SDK / reference", ratio(sdk_cpu, ref_cpu), "", ratio(sdk_rss, ref_rss), ratio(sdk_hwm, ref_hwm)
      cpu_ok = sdk_pct < aim_cpu; rss_ok = sdk_rss / 1024 < aim_rss
      printf "aim: CPU under %d%% of one core: %s (%.3f%%)\n", aim_cpu, cpu_ok ? "met" : "MISSED", sdk_pct
      printf "aim: resident memory under %d MiB: %s (%.1f MiB)\n", aim_rss, rss_ok ? "met" : "MISSED", sdk_rss / 1024
    }'
}

# An orderly stop also shows that the SDK shut down after idling.
stop_sdk_and_check_shutdown() {
  stop_process "$SDK_PID"
  SDK_PID=""
  grep -q "Morvane SDK shutdown returned successfully" "$WORK_DIR/sdk/tamsel.log" ||
    log "warning: the SDK run did not log its shutdown: $(tail -3 "$WORK_DIR/sdk/tamsel.log")"
}

run_inside_namespace() {
  clean_up_on_exit SDK_PID REFERENCE_PID
  set_up_network
  make_work_dir
  start_both
  sample_idle
  local report
  report="$(format_report)"
  stop_sdk_and_check_shutdown
  printf '\n%s\n' "$report"
}

bench_main build
