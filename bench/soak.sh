#!/usr/bin/env bash
# Soak: tamsel with the bridge and SDK under the console's polling and
# streaming headsets for a long time, watching for growth. 200 keep-alive
# HTTP connections (wrk) cycle through the endpoints the console polls, and
# 16 headset sessions of the reference client (8 over TCP, 8 over reliable
# UDP) stream a large file over and over, from a headset namespace across a
# veth pair (tools/netlab). Every 10 s a table row gives tamsel's resident
# memory, open descriptors and threads, the HTTP answers per second and the
# bytes per second sent to the headsets in that interval. At the end the
# memory, descriptors and threads must not have grown after the first
# minute; PASS or FAIL says whether they did.
#
#   bench/soak.sh                  # 10 minutes
#   DURATION=120 bench/soak.sh     # 2 minutes
#
# Environment:
#   DURATION            seconds of load                                  (default 600)
#   BENCH_CONNECTIONS   HTTP connections polling the API                 (default 200)
#   BENCH_TCP_SESSIONS  headset sessions over TCP                        (default 8)
#   BENCH_UDP_SESSIONS  headset sessions over reliable UDP               (default 8)
#   BENCH_FILE_MB       size of the streamed file in MiB                 (default 256)
#   BENCH_TAMSEL_BIN    measure this tamsel binary instead of building the
#                       release preset; the bridge and the client are then
#                       taken from the same build folder
#
# Everything after the build runs inside a private network namespace holding
# loopback and the lab's own namespaces, so no packet can reach a real network.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly DURATION="${DURATION:-600}"
readonly CONNECTIONS="${BENCH_CONNECTIONS:-200}"
readonly TCP_SESSIONS="${BENCH_TCP_SESSIONS:-8}"
readonly UDP_SESSIONS="${BENCH_UDP_SESSIONS:-8}"
readonly FILE_MB="${BENCH_FILE_MB:-256}"

require_whole_numbers DURATION CONNECTIONS FILE_MB
for setting in TCP_SESSIONS UDP_SESSIONS; do
  [[ "${!setting}" =~ ^[0-9]+$ ]] || die "$setting must be a whole number, not '${!setting}'"
done
((DURATION >= 30)) || die "DURATION must be at least 30 seconds (three rows)"

TAMSEL_BIN="$(tamsel_bin)"
BIN_BUILD_DIR="$(dirname "$(dirname "$TAMSEL_BIN")")"
BRIDGE_LIB="$BIN_BUILD_DIR/lib/libmorvane_bridge.so"
HEADSET_BIN="$BIN_BUILD_DIR/tools/headset/morvane-headset"
readonly TAMSEL_BIN BRIDGE_LIB HEADSET_BIN
readonly NETLAB="$REPO_ROOT/tools/netlab/netlab.sh"

# Ports and addresses exist only inside the lab. 10.88.0.1 is the NAS end of
# netlab's veth pair, where the SDK listens (it skips loopback).
readonly TAMSEL_PORT=18092
readonly NAS_ADDR=10.88.0.1
readonly NAS_IF=nas0
readonly STARTUP_TIMEOUT_S=60
readonly LISTING_TIMEOUT_S=60
readonly FILE_NAME="soak.mkv"
readonly INTERVAL_S=10
# Growth is judged from the first row at or after this (the first minute,
# or half the run when it is shorter): start-up, the first scan and the
# allocator's pools settle before it.
readonly SETTLE_S=$((DURATION / 2 < 60 ? DURATION / 2 : 60))
# Resident memory may sit up to this many % above its level after the first
# minute (allocator noise); descriptors and threads may not grow at all. The
# end is the median of the last three rows, so one busy moment does not decide.
readonly RSS_TOLERANCE_PERCENT=5
# The clients run a little past the last row and then end by themselves.
readonly OVERRUN_S=5
FETCH_MAX_TIME_S=10

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build.
# ---------------------------------------------------------------------------

install_missing_tools() {
  install_missing_packages wrk=wrk curl=curl python3=python3 ip=iproute2 ss=iproute2 nft=nftables \
    unshare=util-linux
}

build() {
  build_streaming_binaries "$TAMSEL_BIN" "$BRIDGE_LIB" "$HEADSET_BIN"
  [[ -x "$NETLAB" ]] || die "no netlab at $NETLAB"
}

enter_private_network_with_settings() {
  enter_private_network "DURATION=$DURATION" "BENCH_CONNECTIONS=$CONNECTIONS" \
    "BENCH_TCP_SESSIONS=$TCP_SESSIONS" "BENCH_UDP_SESSIONS=$UDP_SESSIONS" "BENCH_FILE_MB=$FILE_MB" \
    "BENCH_TAMSEL_BIN=$TAMSEL_BIN"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

readonly LAB="soak$$"
LAB_UP=0
TAMSEL_PID=""
WRK_PID=""
declare -A CLIENT_PIDS=()   # transport -> pid of its morvane-headset
declare -A CLIENT_RUNS=()   # transport -> how many times it was started
CLIENT_FAILURES=0
FILE_ID=""

in_nas() { "$NETLAB" exec "$LAB" nas "$@"; }
in_hs() { "$NETLAB" exec "$LAB" hs "$@"; }
nas_fetch() { in_nas curl --noproxy '*' --silent --show-error --max-time "$FETCH_MAX_TIME_S" "$@"; }

cleanup() {
  local transport
  for transport in "${!CLIENT_PIDS[@]}"; do stop_process "${CLIENT_PIDS[$transport]}"; done
  stop_process "$WRK_PID"
  stop_process "$TAMSEL_PID"
  # --kill: anything of this run still in the lab.
  if ((LAB_UP)); then "$NETLAB" down "$LAB" --kill >/dev/null 2>&1 || true; fi
  if [[ -n "$WORK_DIR" ]]; then rm -rf -- "$WORK_DIR"; fi
}

start_tamsel() {
  local dir="$WORK_DIR/tamsel"
  mkdir -p "$dir"
  (cd "$dir" && exec env -i PATH="$PATH" NO_COLOR=1 NAS_BIND="127.0.0.1:$TAMSEL_PORT" NAS_DATA_DIR="$dir/data" \
    NAS_BROWSE_ROOT="$WORK_DIR" MORVANE_RELAY_ADDRS= MORVANE_RELAY_HOSTS= MORVANE_BRIDGE_PATH="$BRIDGE_LIB" \
    SPDLOG_LEVEL=warn "$NETLAB" exec "$LAB" nas "$TAMSEL_BIN" >>"$dir/tamsel.log" 2>&1) &
  TAMSEL_PID=$!
  wait_for_health tamsel "$TAMSEL_PORT" "$TAMSEL_PID" "$dir/tamsel.log" "$STARTUP_TIMEOUT_S" nas_fetch
  local settings
  settings="$(nas_fetch "http://127.0.0.1:$TAMSEL_PORT/v1/settings")"
  [[ "$settings" == *'"backend":"morvane-linux"'* ]] || die "tamsel did not load the bridge $BRIDGE_LIB: $settings"
}

# The streamed folder, and some links so the resource list is not trivial.
share_resources() {
  share_folder_through nas_fetch "$TAMSEL_PORT" "$WORK_DIR/share" "$WORK_DIR/share-answer.json"
  local n status
  for ((n = 1; n <= 20; n++)); do
    status="$(nas_fetch --output /dev/null --write-out '%{http_code}' -X POST -H 'Content-Type: application/json' \
      --data "{\"url\": \"http://media.invalid/soak/$n.mp4\"}" "http://127.0.0.1:$TAMSEL_PORT/v1/resources/url")"
    [[ "$status" == 200 ]] || die "adding a link answered HTTP $status"
  done
}

wait_for_file_id() {
  local deadline=$((SECONDS + LISTING_TIMEOUT_S)) list="$WORK_DIR/list.json"
  until FILE_ID="$(headset_file_id "$list" "$WORK_DIR/share/$FILE_NAME" $((FILE_MB * 1048576)))"; do
    ((SECONDS < deadline)) || die "$FILE_NAME is not in the headset's resource list after ${LISTING_TIMEOUT_S}s"
    sleep 0.5
    in_hs "$HEADSET_BIN" --host "$NAS_ADDR" --timeout 5 list --json >"$list" 2>"$list.err" || true
  done
  log "the headsets stream $FILE_NAME, file id $FILE_ID"
}

# The console's polling, from 200 connections: each wrk thread cycles the
# paths and, once a second, writes how many answers it had (and how many
# were not 200) to a file of its own (written aside and renamed, so the
# sampler never reads half a line), so the sampler can take differences.
write_wrk_script() {
  cat >"$WORK_DIR/poll.lua" <<EOF
local paths = { "/v1/health", "/v1/resources", "/v1/settings", "/v1/devices", "/v1/logs?after=0&limit=200" }
local next_thread = 0

function setup(thread)
  next_thread = next_thread + 1
  thread:set("thread_number", next_thread)
end

function init(args)
  turn, answered, failed, written_at = 0, 0, 0, 0
end

function request()
  turn = turn % #paths + 1
  return wrk.format("GET", paths[turn])
end

function response(status, headers, body)
  answered = answered + 1
  if status ~= 200 then failed = failed + 1 end
  local now = os.time()
  if now ~= written_at then
    written_at = now
    local name = "$WORK_DIR/answers/thread-" .. thread_number
    local file = io.open("$WORK_DIR/answers/writing-" .. thread_number, "w")
    file:write(answered, " ", failed, "\n")
    file:close()
    os.rename("$WORK_DIR/answers/writing-" .. thread_number, name)
  end
end
EOF
  mkdir -p "$WORK_DIR/answers"
}

start_wrk() {
  in_nas wrk -t$((CONNECTIONS < 2 ? 1 : 2)) -c"$CONNECTIONS" -d"$((DURATION + OVERRUN_S))s" --timeout 10s -s "$WORK_DIR/poll.lua" \
    "http://127.0.0.1:$TAMSEL_PORT" >"$WORK_DIR/wrk.txt" 2>&1 &
  WRK_PID=$!
}

# start_client TRANSPORT SECONDS: N sessions of the reference client, each
# streaming the file over and over (a seek to 0 at every end). A restarted
# client takes new GUIDs: the server may still hold the old sessions.
start_client() {
  local transport="$1" seconds="$2" sessions args=()
  if [[ "$transport" == udp ]]; then
    sessions="$UDP_SESSIONS"
    args=(--udp)
  else
    sessions="$TCP_SESSIONS"
  fi
  CLIENT_RUNS[$transport]=$((${CLIENT_RUNS[$transport]:-0} + 1))
  local attempt="${CLIENT_RUNS[$transport]}"
  in_hs "$HEADSET_BIN" --host "$NAS_ADDR" --timeout 30 --guid "soak-$transport-$attempt" "${args[@]}" \
    throughput "$FILE_ID" --seconds "$seconds" --sessions "$sessions" \
    >"$WORK_DIR/client-$transport-$attempt.txt" 2>"$WORK_DIR/client-$transport-$attempt.err" &
  CLIENT_PIDS[$transport]=$!
}

# A client that ended before its time is reported and started again for the
# rest of the run, so the load holds; the run then fails.
restart_ended_clients() {
  local elapsed="$1" transport
  for transport in "${!CLIENT_PIDS[@]}"; do
    kill -0 "${CLIENT_PIDS[$transport]}" 2>/dev/null && continue
    local attempt="${CLIENT_RUNS[$transport]}" status=0
    wait "${CLIENT_PIDS[$transport]}" || status=$?
    CLIENT_FAILURES=$((CLIENT_FAILURES + 1))
    log "the $transport headset client ended after ${elapsed}s with status $status:" \
      "$(tail -n 3 "$WORK_DIR/client-$transport-$attempt.err" | tr '\n' ' ')"
    start_client "$transport" $((DURATION + OVERRUN_S - elapsed))
  done
}

# Answers so far over all wrk threads, and how many of them were not 200.
answers_so_far() {
  cat "$WORK_DIR"/answers/thread-* 2>/dev/null | awk '{ a += $1; f += $2 } END { print a + 0, f + 0 }'
}

headset_bytes_so_far() { in_nas cat "/sys/class/net/$NAS_IF/statistics/tx_bytes"; }

open_descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Columns of the rows, kept for the verdict.
ROW_ELAPSED=()
ROW_RSS=()
ROW_FDS=()
ROW_THREADS=()

print_header() {
  printf '%8s %10s %6s %8s %12s %16s\n' elapsed_s rss_kB fds threads http_req/s headset_bytes/s
}

sample_rows() {
  local started="$SECONDS" next elapsed answers failed bytes
  local last_answers=0 last_bytes last_at="$EPOCHREALTIME" now rss fds threads
  last_bytes="$(headset_bytes_so_far)"
  print_header
  for ((next = INTERVAL_S; next <= DURATION; next += INTERVAL_S)); do
    while ((SECONDS - started < next)); do sleep 0.2; done
    kill -0 "$TAMSEL_PID" 2>/dev/null || die "tamsel exited during the soak: $(tail -n 5 "$WORK_DIR/tamsel/tamsel.log")"
    elapsed=$((SECONDS - started))
    now="$EPOCHREALTIME"
    read -r answers failed < <(answers_so_far)
    bytes="$(headset_bytes_so_far)"
    rss="$(status_kib "$TAMSEL_PID" VmRSS)"
    fds="$(open_descriptors "$TAMSEL_PID")"
    threads="$(status_kib "$TAMSEL_PID" Threads)"
    printf '%8d %10d %6d %8d %12.0f %16.0f\n' "$elapsed" "$rss" "$fds" "$threads" \
      "$(awk -v d=$((answers - last_answers)) -v a="$last_at" -v b="$now" 'BEGIN { print d / (b - a) }')" \
      "$(awk -v d=$((bytes - last_bytes)) -v a="$last_at" -v b="$now" 'BEGIN { print d / (b - a) }')"
    ROW_ELAPSED+=("$elapsed")
    ROW_RSS+=("$rss")
    ROW_FDS+=("$fds")
    ROW_THREADS+=("$threads")
    last_answers="$answers" last_bytes="$bytes" last_at="$now"
    restart_ended_clients "$elapsed"
  done
  FAILED_ANSWERS="$failed"
}
FAILED_ANSWERS=0

# median of the last three values of the array named $1
last_median() {
  local -n values="$1"
  local n=${#values[@]}
  read -r median _ < <(median_min_max "${values[@]:n-3:3}")
  echo "$median"
}

# The verdict: the first row at or after SETTLE_S against the median of the
# last three rows.
verdict() {
  local base=-1 i
  for i in "${!ROW_ELAPSED[@]}"; do
    if ((ROW_ELAPSED[i] >= SETTLE_S)); then base=$i && break; fi
  done
  ((base >= 0)) || die "no row after the first ${SETTLE_S}s"
  local rss_end fds_end threads_end ok=1
  rss_end="$(last_median ROW_RSS)"
  fds_end="$(last_median ROW_FDS)"
  threads_end="$(last_median ROW_THREADS)"
  echo
  echo "after ${ROW_ELAPSED[base]}s -> median of the last three rows:"
  local rss_limit=$((ROW_RSS[base] * (100 + RSS_TOLERANCE_PERCENT) / 100))
  printf '  rss_kB   %10d -> %10d (limit %d, +%d %%)\n' "${ROW_RSS[base]}" "$rss_end" "$rss_limit" \
    "$RSS_TOLERANCE_PERCENT"
  printf '  fds      %10d -> %10d\n' "${ROW_FDS[base]}" "$fds_end"
  printf '  threads  %10d -> %10d\n' "${ROW_THREADS[base]}" "$threads_end"
  ((rss_end <= rss_limit)) || { echo "  resident memory grew" && ok=0; }
  ((fds_end <= ROW_FDS[base])) || { echo "  open descriptors grew" && ok=0; }
  ((threads_end <= ROW_THREADS[base])) || { echo "  threads grew" && ok=0; }
  ((CLIENT_FAILURES == 0)) || { echo "  headset clients failed $CLIENT_FAILURES time(s) (their errors are above)" && ok=0; }
  ((FAILED_ANSWERS == 0)) || { echo "  $FAILED_ANSWERS HTTP answers were not 200" && ok=0; }
  if ((ok)); then echo "PASS"; else echo "FAIL"; fi
  return $((1 - ok))
}

# The clients and wrk end by themselves just after the last row; their
# summaries go into the report.
collect_summaries() {
  local transport status
  for transport in "${!CLIENT_PIDS[@]}"; do
    status=0
    wait "${CLIENT_PIDS[$transport]}" || status=$?
    CLIENT_PIDS[$transport]=""
    local attempt="${CLIENT_RUNS[$transport]}"
    echo "$transport headsets: $(grep '^RESULT ' "$WORK_DIR/client-$transport-$attempt.txt" || echo "no RESULT line (status $status)")"
    if ((status != 0)); then
      CLIENT_FAILURES=$((CLIENT_FAILURES + 1))
      tail -n 5 "$WORK_DIR/client-$transport-$attempt.err" | sed "s/^/  $transport client: /"
    fi
  done
  wait "$WRK_PID" || true
  WRK_PID=""
  echo "wrk: $(grep -E 'requests in|Socket errors|Non-2xx' "$WORK_DIR/wrk.txt" | tr -s ' ' | tr '\n' ';')"
}

run_inside_namespace() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  bring_up_loopback
  make_work_dir
  cd "$WORK_DIR"
  "$NETLAB" up "$LAB" 2>&1 | sed "s/^/$BENCH_NAME: /" >&2
  LAB_UP=1
  mkdir -p "$WORK_DIR/share"
  log "writing $FILE_MB MiB of random bytes to stream"
  dd if=/dev/urandom of="$WORK_DIR/share/$FILE_NAME" bs=1M count="$FILE_MB" iflag=fullblock status=none
  start_tamsel
  share_resources
  wait_for_file_id
  write_wrk_script
  note_load
  log "soaking for ${DURATION}s: $CONNECTIONS HTTP connections, $TCP_SESSIONS TCP and $UDP_SESSIONS UDP headset sessions"
  start_wrk
  if ((TCP_SESSIONS > 0)); then start_client tcp $((DURATION + OVERRUN_S)); fi
  if ((UDP_SESSIONS > 0)); then start_client udp $((DURATION + OVERRUN_S)); fi
  sample_rows
  collect_summaries
  verdict
}

bench_main build
