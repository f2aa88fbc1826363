#!/usr/bin/env bash
# Video streaming over the SDK's reliable UDP sessions, on loopback and
# across a veth link with random loss. tamsel (with the bridge) runs in the
# NAS namespace of a tools/netlab lab, the reference headset client in the
# headset namespace; nftables drops a share of the packets each side
# receives. Every figure is measured with the SDK's fast loss recovery (the
# default) and with MORVANE_UDP_RECOVERY=classic, for an ordinary and a
# large-buffer open; TCP on the same link without loss is the reference.
#
#   bench/udp_bench.sh
#   BENCH_ROUNDS=5 BENCH_SECONDS=10 BENCH_LOSSES="0 2" bench/udp_bench.sh
#
# Environment:
#   BENCH_ROUNDS        rounds of every measure                        (default 3)
#   BENCH_SECONDS       run time of each throughput measure            (default 4)
#   BENCH_LOSSES        loss in % each way on the veth link, each run  (default "0 1 2 5")
#   BENCH_MODES         recovery modes to measure                      (default "fast classic")
#   BENCH_FILE_MB       size of the streamed file in MiB               (default 256)
#   BENCH_TAMSEL_BIN    measure this tamsel binary instead of building the
#                       release preset; the bridge and the client are then
#                       taken from the same build folder
#   BENCH_BRIDGE_LIB    the bridge to load     (default: next to tamsel's build)
#   BENCH_HEADSET_BIN   the reference client   (default: next to tamsel's build)
#
# Everything after the build runs inside a private network namespace with
# only loopback; the lab's two namespaces hang off it and have no route to
# anything but each other.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly ROUNDS="${BENCH_ROUNDS:-3}"
readonly RUN_SECONDS="${BENCH_SECONDS:-4}"
readonly FILE_MB="${BENCH_FILE_MB:-256}"
readonly LOSSES="${BENCH_LOSSES:-0 1 2 5}"
readonly MODES="${BENCH_MODES:-fast classic}"

for setting in ROUNDS RUN_SECONDS FILE_MB; do
  [[ "${!setting}" =~ ^[1-9][0-9]*$ ]] || die "$setting must be a positive whole number, not '${!setting}'"
done
for loss in $LOSSES; do
  [[ "$loss" =~ ^[0-9]+(\.[0-9])?$ ]] && awk -v l="$loss" 'BEGIN { exit !(l <= 100) }' ||
    die "BENCH_LOSSES: '$loss' is not a loss in % (0-100, at most one decimal)"
done
[[ -n "${LOSSES// /}" ]] || die "BENCH_LOSSES is empty"
for mode in $MODES; do
  [[ "$mode" == fast || "$mode" == classic ]] || die "BENCH_MODES: '$mode' is neither fast nor classic"
done
[[ -n "${MODES// /}" ]] || die "BENCH_MODES is empty"

TAMSEL_BIN="$(tamsel_bin)"
BIN_BUILD_DIR="$(dirname "$(dirname "$TAMSEL_BIN")")"
BRIDGE_LIB="${BENCH_BRIDGE_LIB:-$BIN_BUILD_DIR/lib/libmorvane_bridge.so}"
HEADSET_BIN="${BENCH_HEADSET_BIN:-$BIN_BUILD_DIR/tools/headset/morvane-headset}"
[[ "$BRIDGE_LIB" = /* ]] || BRIDGE_LIB="$PWD/$BRIDGE_LIB"
[[ "$HEADSET_BIN" = /* ]] || HEADSET_BIN="$PWD/$HEADSET_BIN"
readonly TAMSEL_BIN BRIDGE_LIB HEADSET_BIN
readonly NETLAB="$REPO_ROOT/tools/netlab/netlab.sh"

# Ports and addresses exist only inside the lab. The SDK's ports are fixed
# by the protocol; 10.88.0.1 is the NAS end of netlab's veth pair.
readonly TAMSEL_PORT=18093
readonly SDK_TCP_PORT=20330
readonly SDK_UDP_PORT=20331
readonly NAS_ADDR=10.88.0.1
readonly STARTUP_TIMEOUT_S=60
readonly LISTING_TIMEOUT_S=60
readonly FILE_NAME="udp-bench.mkv"

readonly AIM_NO_LOSS_MBPS=20
readonly AIM_LOSS_PERCENT=2
readonly AIM_LOSS_MBPS=12.5
FETCH_MAX_TIME_S=10

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build.
# ---------------------------------------------------------------------------

install_missing_tools() {
  install_missing_packages curl=curl python3=python3 ip=iproute2 ss=iproute2 nft=nftables \
    unshare=util-linux fincore=util-linux getconf=libc-bin
}

build() {
  if [[ -n "${BENCH_TAMSEL_BIN:-}" ]]; then
    log "using prebuilt $TAMSEL_BIN"
  else
    build_release_preset "$RELEASE_BUILD_DIR" tamsel morvane_bridge morvane morvane-headset
  fi
  [[ -x "$TAMSEL_BIN" ]] || die "no tamsel at $TAMSEL_BIN"
  [[ -f "$BRIDGE_LIB" ]] || die "no bridge at $BRIDGE_LIB"
  [[ -x "$HEADSET_BIN" ]] || die "no morvane-headset at $HEADSET_BIN"
  [[ -x "$NETLAB" ]] || die "no netlab at $NETLAB"
}

enter_private_network_with_settings() {
  enter_private_network "BENCH_ROUNDS=$ROUNDS" "BENCH_SECONDS=$RUN_SECONDS" "BENCH_FILE_MB=$FILE_MB" \
    "BENCH_LOSSES=$LOSSES" "BENCH_MODES=$MODES" "BENCH_TAMSEL_BIN=$TAMSEL_BIN" \
    "BENCH_BRIDGE_LIB=$BRIDGE_LIB" "BENCH_HEADSET_BIN=$HEADSET_BIN"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

# The lab's name: short (netlab allows 10 characters) and this run's own.
readonly LAB="udpb$$"
LAB_UP=0
TAMSEL_PID=""
CLIENT_PID=""
STREAM_FILE=""
FILE_BYTES=$((FILE_MB * 1048576))
FILE_ID=""

in_nas() { "$NETLAB" exec "$LAB" nas "$@"; }
in_hs() { "$NETLAB" exec "$LAB" hs "$@"; }
# curl without any proxy, inside the NAS namespace, where tamsel's HTTP
# listener is.
nas_fetch() { in_nas curl --noproxy '*' --silent --show-error --max-time "$FETCH_MAX_TIME_S" "$@"; }

lab_up() {
  "$NETLAB" up "$LAB" 2>&1 | sed "s/^/$BENCH_NAME: /" >&2
  LAB_UP=1
}

set_loss() {
  local permille
  permille="$(awk -v l="$1" 'BEGIN { printf "%d", l * 10 + 0.5 }')"
  "$NETLAB" loss "$LAB" "$permille" 2>/dev/null
}

cleanup() {
  bench_cleanup_processes
  # --kill: anything of this run still in the lab (a client cut short).
  if ((LAB_UP)); then "$NETLAB" down "$LAB" --kill >/dev/null 2>&1 || true; fi
  if [[ -n "$WORK_DIR" ]]; then rm -rf -- "$WORK_DIR"; fi
}
bench_cleanup_processes() {
  stop_process "${CLIENT_PID:-}"
  stop_process "${TAMSEL_PID:-}"
}

prepare_work_dir() {
  make_work_dir
  mkdir -p "$WORK_DIR"/{share,tamsel}
  STREAM_FILE="$WORK_DIR/share/$FILE_NAME"
}

create_stream_file() {
  log "writing $FILE_MB MiB of random bytes to $STREAM_FILE"
  dd if=/dev/urandom of="$STREAM_FILE" bs=1M count="$FILE_MB" iflag=fullblock status=none
}

warm_page_cache() {
  cat "$STREAM_FILE" >/dev/null
  local resident
  resident="$(fincore --bytes --noheadings --output RES "$STREAM_FILE" 2>/dev/null || echo "?")"
  log "page cache holds $resident of the file's $FILE_BYTES bytes"
}

# Starts tamsel in the NAS namespace with the recovery MODE; its data
# folder outlives a restart, so the share comes back with it. The pid is
# tamsel's own (netlab execs into the command).
start_tamsel() {
  local mode="$1" dir="$WORK_DIR/tamsel" recovery=()
  [[ "$mode" == classic ]] && recovery=(MORVANE_UDP_RECOVERY=classic)
  echo "--- start, recovery $mode" >>"$dir/tamsel.log"
  (cd "$dir" && exec env -i PATH="$PATH" NO_COLOR=1 NAS_BIND="127.0.0.1:$TAMSEL_PORT" NAS_DATA_DIR="$dir/data" \
    NAS_BROWSE_ROOT="$WORK_DIR" NAS_THUMB_DIR="$dir/thumbs" MORVANE_RELAY_ADDRS= MORVANE_RELAY_HOSTS= MORVANE_BRIDGE_PATH="$BRIDGE_LIB" "${recovery[@]}" \
    "$NETLAB" exec "$LAB" nas "$TAMSEL_BIN" >>"$dir/tamsel.log" 2>&1) &
  TAMSEL_PID=$!
  wait_for_health tamsel "$TAMSEL_PORT" "$TAMSEL_PID" "$dir/tamsel.log" "$STARTUP_TIMEOUT_S" nas_fetch
  local deadline=$((SECONDS + STARTUP_TIMEOUT_S))
  local settings
  settings="$(nas_fetch "http://127.0.0.1:$TAMSEL_PORT/v1/settings")"
  [[ "$settings" == *'"backend":"morvane-linux"'* ]] || die "tamsel did not load the bridge $BRIDGE_LIB: $settings"
  until in_nas ss -H -lun "sport = :$SDK_UDP_PORT" | grep -q "$NAS_ADDR:" &&
    in_nas ss -H -ltn "sport = :$SDK_TCP_PORT" | grep -q "$NAS_ADDR:"; do
    ((SECONDS < deadline)) || die "the SDK does not listen on $NAS_ADDR UDP $SDK_UDP_PORT and TCP $SDK_TCP_PORT"
    sleep 0.1
  done
}

stop_tamsel() {
  stop_tamsel_logged "$TAMSEL_PID" "$WORK_DIR/tamsel/tamsel.log"
  TAMSEL_PID=""
}

share_folder() {
  share_folder_through nas_fetch "$TAMSEL_PORT" "$WORK_DIR/share" "$WORK_DIR/share-answer.json"
}

# run_client WHERE OUT ARG...: the client in the headset namespace (hs) or
# next to tamsel (nas, through loopback), in the background so Ctrl+C
# reaches the traps at once. A shell around it reports the CPU time it used
# (`times`, last line of OUT.err). Dies with its output when it fails.
run_client() {
  local where="$1" out="$2"
  shift 2
  "$NETLAB" exec "$LAB" "$where" bash -c '"$@"; status=$?; times >&2; exit $status' client \
    "$HEADSET_BIN" --host "$NAS_ADDR" "$@" >"$out" 2>"$out.err" &
  CLIENT_PID=$!
  local status=0
  wait "$CLIENT_PID" || status=$?
  CLIENT_PID=""
  kill -0 "$TAMSEL_PID" 2>/dev/null || die "tamsel exited during morvane-headset $*"
  CLIENT_STATUS=$status
  if ((status != 0 && !CLIENT_MAY_FAIL)); then
    cat "$out" "$out.err" >&2
    die "morvane-headset $* exited with status $status"
  fi
}
CLIENT_STATUS=0
CLIENT_MAY_FAIL=0

# CPU seconds of the client, from the last line of `times` ("0m1.234s 0m0.567s":
# user and system time of the shell's children).
client_cpu_seconds() {
  tail -n 1 "$1" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.3f", t
  }'
}

wait_for_file_id() {
  local deadline=$((SECONDS + LISTING_TIMEOUT_S)) list="$WORK_DIR/list.json"
  FILE_ID=""
  while [[ -z "$FILE_ID" ]]; do
    ((SECONDS < deadline)) || die "$STREAM_FILE is not in the headset's resource list after ${LISTING_TIMEOUT_S}s"
    sleep 0.2
    in_hs "$HEADSET_BIN" --host "$NAS_ADDR" --timeout 5 list --json >"$list" 2>"$list.err" || continue
    FILE_ID="$(python3 - "$list" "$STREAM_FILE" "$FILE_BYTES" <<'PY'
import json, sys

listing, path, size = json.load(open(sys.argv[1])), sys.argv[2], int(sys.argv[3])
for folder in listing["folders"]:
    for node in folder["nodes"]:
        if not node["is_dir"] and node["path"] == path and node["size"] == size:
            print(node["id"])
            sys.exit(0)
PY
)"
  done
  log "the headset sees $FILE_NAME as file id $FILE_ID"
}

core_percent() {
  awk -v t="$1" -v tck="$(getconf CLK_TCK)" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? 100 * t / tck / s : 0) }'
}
elapsed_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

declare -A VALUES=()
record() { VALUES[$1]+="${VALUES[$1]:+ }$2"; }

# measure ROUND KEY WHERE TRANSPORT OPEN: one throughput run; KEY names the
# cell (link, loss, mode), TRANSPORT is udp or tcp, OPEN plain or large.
measure() {
  local round="$1" key="$2" where="$3" transport="$4" open="$5"
  local out="$WORK_DIR/run-$round-${key////-}-$transport-$open.txt" args=() ticks started seconds line mbps client_s
  [[ "$transport" == udp ]] && args+=(--udp)
  [[ "$open" == large ]] && args+=(--large)
  ticks="$(cpu_ticks "$TAMSEL_PID")"
  started="$EPOCHREALTIME"
  # A session that stalls longer than the client's time-out (classic
  # recovery under heavy loss can) is a result, not a broken run: it counts
  # as 0 MB/s and the report says how many runs of the cell failed.
  CLIENT_MAY_FAIL=1
  run_client "$where" "$out" "${args[@]}" throughput "$FILE_ID" --seconds "$RUN_SECONDS"
  CLIENT_MAY_FAIL=0
  seconds="$(elapsed_since "$started")"
  ticks=$(($(cpu_ticks "$TAMSEL_PID") - ticks))
  local cell="$key/$transport/$open"
  if ((CLIENT_STATUS != 0)); then
    mbps=0
    record "failed/$cell" 1
    log "round $round: $cell: the client failed: $(grep -v '^[0-9]*m[0-9.]*s ' "$out.err" | grep -v 'udp: ' | tail -n 1)"
  else
    line="$(grep '^RESULT ' "$out" | tail -n 1)"
    [[ -n "$line" ]] || die "no RESULT line from morvane-headset: $(cat "$out")"
    mbps="$(sed -n 's/.* mbps=\([0-9.]*\).*/\1/p' <<<"$line")"
    [[ -n "$mbps" ]] || die "cannot read the RESULT line: $line"
  fi
  client_s="$(client_cpu_seconds "$out.err")"
  record "mbps/$cell" "$mbps"
  record "server/$cell" "$(core_percent "$ticks" "$seconds")"
  record "client/$cell" "$(awk -v c="$client_s" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? 100 * c / s : 0) }')"
  log "round $round: $cell: $mbps MB/s; tamsel $(core_percent "$ticks" "$seconds")% of a core," \
    "client $(awk -v c="$client_s" -v s="$seconds" 'BEGIN { printf "%.0f", 100 * c / s }')%"
  local udp
  udp="$(grep -o 'udp: .*' "$out.err" | tail -n 1 || true)"
  if [[ -n "$udp" ]]; then log "  $udp"; fi
}

# The runs of one recovery mode on the tamsel started with it: loopback
# (the client in the NAS namespace, to the NAS address, which the kernel
# delivers through lo), then the veth link at every loss level. The TCP
# reference goes with the first mode of the round, at 0 % loss.
run_mode() {
  local round="$1" mode="$2" with_tcp="$3" loss open
  set_loss 0
  for open in plain large; do measure "$round" "lo/0/$mode" nas udp "$open"; done
  for loss in $LOSSES; do
    set_loss "$loss"
    for open in plain large; do measure "$round" "veth/$loss/$mode" hs udp "$open"; done
  done
  set_loss 0
  if ((with_tcp)); then
    for open in plain large; do measure "$round" "veth/0/tcp" hs tcp "$open"; done
  fi
}

# One round: each mode on a freshly started tamsel, the order of the modes
# swapped every other round so that drift on the machine does not always
# favour the same one.
run_round() {
  local round="$1" modes=() mode first=1
  read -r -a modes <<<"$MODES"
  if ((round % 2 == 0)); then
    local reversed=() i
    for ((i = ${#modes[@]} - 1; i >= 0; i--)); do reversed+=("${modes[i]}"); done
    modes=("${reversed[@]}")
  fi
  log "round $round of $ROUNDS"
  warm_page_cache
  for mode in "${modes[@]}"; do
    start_tamsel "$mode"
    wait_for_file_id
    run_mode "$round" "$mode" "$first"
    first=0
    stop_tamsel
  done
}

# "median (min-max)" of the per-round values of a cell, or "-".
cell_text() {
  local values="${VALUES[$1]:-}" median low high
  [[ -n "$values" ]] || { echo "-"; return; }
  # shellcheck disable=SC2086 # one argument per round
  read -r median low high < <(median_min_max $values)
  printf '%.1f (%.1f-%.1f)' "$median" "$low" "$high"
  local failed="${VALUES[failed/${1#mbps/}]:-}"
  if [[ -n "$failed" ]]; then printf ' %dx0' "$(wc -w <<<"$failed")"; fi
}
cell_median() {
  local values="${VALUES[$1]:-}" median low high
  # shellcheck disable=SC2086
  read -r median low high < <(median_min_max $values)
  echo "$median"
}
percent_text() {
  local values="${VALUES[$1]:-}" median low high
  [[ -n "$values" ]] || { echo "-"; return; }
  # shellcheck disable=SC2086
  read -r median low high < <(median_min_max $values)
  printf '%.0f' "$median"
}

# verdict KEY OP BOUND: "met" or "MISSED" on the median of the cell.
verdict() {
  local median
  median="$(cell_median "$1")"
  if awk -v m="$median" -v a="$3" -v op="$2" 'BEGIN { exit !(op == ">=" ? m >= a : m <= a) }'; then
    echo "$2 $3 met"
  else
    echo "$2 $3 MISSED"
  fi
}

print_report() {
  local link loss open key aim first_mode
  first_mode="${MODES%% *}"
  echo
  echo "$FILE_MB MiB file over reliable UDP sessions, ${RUN_SECONDS}s per run, $ROUNDS round(s);"
  echo "MB/s (10^6 bytes): median (min-max) of the rounds; $(nproc) cores shared by the client and the server"
  echo "loss: random, in % of the packets each side receives on the veth link (nftables); CPU busy before the runs: ${BUSY_BEFORE}%"
  echo
  printf "%-14s %-6s %-22s %-22s %11s %11s   %s\n" link open "fast recovery" "classic recovery" "tamsel %cpu" "client %cpu" \
    "aim (fast recovery)"
  for link in lo veth; do
    local levels="$LOSSES"
    [[ "$link" == lo ]] && levels=0
    for loss in $levels; do
      for open in plain large; do
        aim=""
        if [[ "$loss" == 0 ]]; then
          aim="$(verdict "mbps/$link/0/fast/udp/$open" ">=" "$AIM_NO_LOSS_MBPS")"
        elif awk -v l="$loss" -v a="$AIM_LOSS_PERCENT" 'BEGIN { exit !(l == a) }'; then
          aim="$(verdict "mbps/$link/$loss/fast/udp/$open" ">=" "$AIM_LOSS_MBPS")"
        fi
        [[ " $MODES " == *" fast "* ]] || aim=""
        local label="$link"
        [[ "$link" == lo ]] && label="loopback" || label="veth $loss%"
        printf "%-14s %-6s %-22s %-22s %11s %11s   %s\n" "$label" "$open" \
          "$(cell_text "mbps/$link/$loss/fast/udp/$open")" "$(cell_text "mbps/$link/$loss/classic/udp/$open")" \
          "$(percent_text "server/$link/$loss/$first_mode/udp/$open")" \
          "$(percent_text "client/$link/$loss/$first_mode/udp/$open")" "$aim"
      done
    done
  done
  for open in plain large; do
    printf "%-14s %-6s %-22s %-22s %11s %11s   %s\n" "TCP veth 0%" "$open" "$(cell_text "mbps/veth/0/tcp/tcp/$open")" "" \
      "$(percent_text "server/veth/0/tcp/tcp/$open")" "$(percent_text "client/veth/0/tcp/tcp/$open")" "(reference)"
  done
  echo
  echo "%cpu: share of one core over the run (median), tamsel (all threads) and the client, with $first_mode recovery."
  echo "Nx0: N runs of the cell where the client gave up (a session stalled beyond its 10 s time-out), counted as 0 MB/s."
  echo "Aims: >= $AIM_NO_LOSS_MBPS MB/s without loss, >= $AIM_LOSS_MBPS MB/s at $AIM_LOSS_PERCENT % loss, both opens,"
  echo "judged on the median with the SDK's default (fast) recovery; classic recovery for comparison."
}

# Checks that a UDP session across the link delivers exactly the file.
check_udp_sends_the_file() {
  log "checking that a UDP session across the link delivers the file's exact bytes"
  run_client hs "$WORK_DIR/verify.txt" --udp verify "$FILE_ID" "$STREAM_FILE"
}

run_inside_namespace() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  bring_up_loopback
  prepare_work_dir
  cd "$WORK_DIR"
  lab_up
  create_stream_file
  warm_page_cache
  start_tamsel "${MODES%% *}"
  share_folder
  wait_for_file_id
  check_udp_sends_the_file
  stop_tamsel
  note_load

  local round
  for ((round = 1; round <= ROUNDS; round++)); do run_round "$round"; done
  print_report
}

bench_main build
