#!/usr/bin/env bash
# Video streaming through the link SDK next to nginx serving the very same
# file. A headset (the reference client, morvane-headset) streams a large
# file from tamsel with the bridge over loopback, alone and with several
# sessions at once; nginx (sendfile) sends the same file to curl, alone and
# with as many curls in parallel. nginx is the yardstick for what this
# machine and its loopback can push, so the tamsel/nginx ratio says what the
# SDK's read-ahead and send path cost. The same run times the first byte
# after an open and after a seek, and watches the server's memory while a
# headset opens a huge window and stops reading.
#
#   bench/stream_bench.sh
#   BENCH_ROUNDS=5 BENCH_SECONDS=20 bench/stream_bench.sh
#
# Environment:
#   BENCH_ROUNDS        rounds of every measure                      (default 3)
#   BENCH_FILE_MB       size of the streamed file in MiB             (default 1024)
#   BENCH_SESSIONS      sessions of the parallel measure             (default 8)
#   BENCH_SECONDS       run time of each throughput measure          (default 10)
#   BENCH_HOLD_SECONDS  how long the stalled headset holds its window (default 10)
#   BENCH_TAMSEL_BIN    measure this tamsel binary instead of building the
#                       release preset; the bridge and the client are then
#                       taken from the same build folder
#   BENCH_BRIDGE_LIB    the bridge to load     (default: next to tamsel's build)
#   BENCH_HEADSET_BIN   the reference client   (default: next to tamsel's build)
#
# Everything after the build runs inside a private network namespace with
# only loopback up, so no packet can reach the machine's real networks.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly ROUNDS="${BENCH_ROUNDS:-3}"
readonly FILE_MB="${BENCH_FILE_MB:-1024}"
readonly SESSIONS="${BENCH_SESSIONS:-8}"
readonly RUN_SECONDS="${BENCH_SECONDS:-10}"
readonly HOLD_SECONDS="${BENCH_HOLD_SECONDS:-10}"

for setting in ROUNDS FILE_MB SESSIONS RUN_SECONDS HOLD_SECONDS; do
  [[ "${!setting}" =~ ^[1-9][0-9]*$ ]] || die "$setting must be a positive whole number, not '${!setting}'"
done
((SESSIONS >= 2 && SESSIONS <= 256)) || die "BENCH_SESSIONS must be from 2 to 256"

# tamsel, the bridge and the client come from one build folder: the release
# preset's, or the one BENCH_TAMSEL_BIN lives in.
TAMSEL_BIN="$(tamsel_bin)"
BIN_BUILD_DIR="$(dirname "$(dirname "$TAMSEL_BIN")")"
BRIDGE_LIB="${BENCH_BRIDGE_LIB:-$BIN_BUILD_DIR/lib/libmorvane_bridge.so}"
HEADSET_BIN="${BENCH_HEADSET_BIN:-$BIN_BUILD_DIR/tools/headset/morvane-headset}"
[[ "$BRIDGE_LIB" = /* ]] || BRIDGE_LIB="$PWD/$BRIDGE_LIB"
[[ "$HEADSET_BIN" = /* ]] || HEADSET_BIN="$PWD/$HEADSET_BIN"
readonly TAMSEL_BIN BRIDGE_LIB HEADSET_BIN

# Ports exist only inside the private namespace. The SDK's headset port is
# fixed by the protocol.
readonly TAMSEL_PORT=18095
readonly NGINX_PORT=18094
readonly SDK_TCP_PORT=20330
readonly STARTUP_TIMEOUT_S=60
# The scan thread publishes a new listing at most every 4 s.
readonly LISTING_TIMEOUT_S=60
readonly FILE_NAME="stream-bench.mkv"

readonly AIM_RATIO=0.7
readonly AIM_TTFB_MS=5
# The SDK queues at most 64 chunks of 1 MiB per session; a stalled headset
# should cost about that and no more (a tenth on top for the chunk being
# sent, the session's buffers and the allocator).
readonly QUEUE_CAP_MIB=64
readonly AIM_HOLD_GROWTH_MIB=70
FETCH_MAX_TIME_S=10

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build.
# ---------------------------------------------------------------------------

install_missing_tools() {
  install_missing_packages nginx=nginx curl=curl python3=python3 ip=iproute2 ss=iproute2 \
    unshare=util-linux fincore=util-linux pgrep=procps getconf=libc-bin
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
}

# Everything the copy inside the namespace needs to know, fully resolved.
enter_private_network_with_settings() {
  enter_private_network "BENCH_ROUNDS=$ROUNDS" "BENCH_FILE_MB=$FILE_MB" "BENCH_SESSIONS=$SESSIONS" \
    "BENCH_SECONDS=$RUN_SECONDS" "BENCH_HOLD_SECONDS=$HOLD_SECONDS" "BENCH_TAMSEL_BIN=$TAMSEL_BIN" \
    "BENCH_BRIDGE_LIB=$BRIDGE_LIB" "BENCH_HEADSET_BIN=$HEADSET_BIN"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

TAMSEL_PID=""
CLIENT_PID=""
CURL_PIDS=()
STREAM_FILE=""
FILE_BYTES=$((FILE_MB * 1048576))
FILE_ID=""

prepare_work_dir() {
  make_work_dir
  # nginx's workers drop to an unprivileged user and must read the file.
  chmod 0755 "$WORK_DIR"
  mkdir -p "$WORK_DIR"/{share,tamsel,nginx}
  STREAM_FILE="$WORK_DIR/share/$FILE_NAME"
}

# Non-repeating content, so nothing on the way can take a shortcut through
# repeated blocks.
create_stream_file() {
  log "writing $FILE_MB MiB of random bytes to $STREAM_FILE"
  dd if=/dev/urandom of="$STREAM_FILE" bs=1M count="$FILE_MB" iflag=fullblock status=none
  chmod 0644 "$STREAM_FILE"
}

# Reads the file once so both servers send it from the page cache, and says
# how much of it is resident.
warm_page_cache() {
  cat "$STREAM_FILE" >/dev/null
  local resident
  resident="$(fincore --bytes --noheadings --output RES "$STREAM_FILE" 2>/dev/null || echo "?")"
  log "page cache holds $resident of the file's $FILE_BYTES bytes"
}

# Starts tamsel with the bridge in its own working folder (the SDK keeps its
# identity files there) and a clean environment. Its data folder outlives a
# restart, so the shared folder comes back with it.
start_tamsel() {
  local dir="$WORK_DIR/tamsel"
  (cd "$dir" && exec env -i PATH="$PATH" NO_COLOR=1 NAS_BIND="127.0.0.1:$TAMSEL_PORT" NAS_DATA_DIR="$dir/data" \
    NAS_BROWSE_ROOT="$WORK_DIR" NAS_THUMB_DIR="$dir/thumbs" MORVANE_RELAY_ADDRS= MORVANE_RELAY_HOSTS= MORVANE_BRIDGE_PATH="$BRIDGE_LIB" \
    "$TAMSEL_BIN" >>"$dir/tamsel.log" 2>&1) &
  TAMSEL_PID=$!
  wait_for_health tamsel "$TAMSEL_PORT" "$TAMSEL_PID" "$dir/tamsel.log" "$STARTUP_TIMEOUT_S"
  local settings
  settings="$(fetch "http://127.0.0.1:$TAMSEL_PORT/v1/settings")"
  [[ "$settings" == *'"backend":"morvane-linux"'* ]] ||
    die "tamsel did not load the bridge $BRIDGE_LIB: $settings"
  local deadline=$((SECONDS + STARTUP_TIMEOUT_S))
  until ss -H -ltn "sport = :$SDK_TCP_PORT" | grep -q .; do
    ((SECONDS < deadline)) || die "the SDK does not listen on TCP $SDK_TCP_PORT"
    sleep 0.1
  done
}

# An orderly stop, which must also shut the SDK down.
stop_tamsel() {
  stop_tamsel_logged "$TAMSEL_PID" "$WORK_DIR/tamsel/tamsel.log"
  TAMSEL_PID=""
}

share_folder() {
  share_folder_through fetch "$TAMSEL_PORT" "$WORK_DIR/share" "$WORK_DIR/share-answer.json"
}

# Runs the client in the background and waits for it, so Ctrl+C and kill
# reach the traps at once; its standard output goes to OUT, its errors to
# OUT.err. Dies with both when it fails.
run_client() {
  local out="$1"
  shift
  "$HEADSET_BIN" "$@" >"$out" 2>"$out.err" &
  CLIENT_PID=$!
  local status=0
  wait "$CLIENT_PID" || status=$?
  CLIENT_PID=""
  if ((status != 0)); then
    cat "$out" "$out.err" >&2
    die "morvane-headset $* exited with status $status"
  fi
  kill -0 "$TAMSEL_PID" 2>/dev/null || die "tamsel exited during morvane-headset $*"
}

# The id of the streamed file in the resource list the headset gets, in
# FILE_ID; waits for the scan to publish it with its full size.
wait_for_file_id() {
  local deadline=$((SECONDS + LISTING_TIMEOUT_S)) list="$WORK_DIR/list.json"
  FILE_ID=""
  while [[ -z "$FILE_ID" ]]; do
    ((SECONDS < deadline)) || die "$STREAM_FILE is not in the headset's resource list after ${LISTING_TIMEOUT_S}s"
    sleep 0.2
    "$HEADSET_BIN" --timeout 5 list --json >"$list" 2>"$list.err" || continue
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

# Both servers must send exactly the file, or the comparison means nothing.
check_both_send_the_file() {
  log "checking that tamsel and nginx both send the file's exact bytes"
  run_client "$WORK_DIR/verify.txt" verify "$FILE_ID" "$STREAM_FILE"
  curl --noproxy '*' --silent --show-error --fail "http://127.0.0.1:$NGINX_PORT/$FILE_NAME" |
    cmp -s - "$STREAM_FILE" || die "nginx does not send the file's bytes"
}

# A self-contained config: its own prefix, pid, logs and temp folders, so the
# system's /etc/nginx, /var/lib/nginx and port 80 are never used. A static
# file server set up for large files: sendfile, full packets, no access log.
write_nginx_config() {
  local dir="$WORK_DIR/nginx"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
lock_file $dir/nginx.lock;
error_log $dir/error.log warn;

events {
  worker_connections 1024;
}

http {
  access_log off;
  types { video/x-matroska mkv; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65s;

  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;

  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK_DIR/share;
    location = /ready { return 204; }
  }
}
EOF
}

start_nginx() {
  write_nginx_config
  log "starting nginx on 127.0.0.1:$NGINX_PORT"
  launch_nginx "$WORK_DIR/nginx" "http://127.0.0.1:$NGINX_PORT/ready"
}

# CPU ticks of nginx's workers (the master only waits).
nginx_worker_ticks() {
  local total=0 pid
  for pid in $(pgrep -P "$NGINX_PID" || true); do
    total=$((total + $(cpu_ticks "$pid" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# % of one core over a measure, from clock ticks and wall seconds.
core_percent() {
  awk -v t="$1" -v tck="$(getconf CLK_TCK)" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? 100 * t / tck / s : 0) }'
}

# CPU seconds a server spent per 10^9 bytes sent, from clock ticks and bytes.
cpu_per_gb() {
  awk -v t="$1" -v tck="$(getconf CLK_TCK)" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? t / tck / (b / 1e9) : 0) }'
}

elapsed_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

# Figures by measure, one value per round, space-separated.
declare -A VALUES=()
record() { VALUES[$1]+="${VALUES[$1]:+ }$2"; }

# The client streams for RUN_SECONDS, seeking back to 0 at every end of the
# file, and prints its total MB/s and mean times to the first byte.
measure_tamsel() {
  local round="$1" sessions="$2" out="$WORK_DIR/tamsel-$1-$2.txt"
  local ticks started line mbps open_ms seek_ms seconds bytes
  ticks="$(cpu_ticks "$TAMSEL_PID")"
  started="$EPOCHREALTIME"
  run_client "$out" throughput "$FILE_ID" --seconds "$RUN_SECONDS" --sessions "$sessions"
  seconds="$(elapsed_since "$started")"
  ticks=$(($(cpu_ticks "$TAMSEL_PID") - ticks))
  line="$(grep '^RESULT ' "$out" | tail -n 1)"
  [[ -n "$line" ]] || die "no RESULT line from morvane-headset: $(cat "$out")"
  mbps="$(sed -n 's/.* mbps=\([0-9.]*\).*/\1/p' <<<"$line")"
  open_ms="$(sed -n 's/.* ttfb_open_ms=\([0-9.]*\).*/\1/p' <<<"$line")"
  seek_ms="$(sed -n 's/.* ttfb_seek_ms=\([0-9.]*\).*/\1/p' <<<"$line")"
  [[ -n "$mbps" && -n "$open_ms" && -n "$seek_ms" ]] || die "cannot read the RESULT line: $line"
  # "session N: BYTES bytes in ..." per session: the bytes the CPU time paid for.
  bytes="$(awk '/^session [0-9]+: [0-9]+ bytes/ { total += $3 } END { printf "%.0f", total }' "$out")"
  record "tamsel_mbps_$sessions" "$mbps"
  record "tamsel_open_ms_$sessions" "$open_ms"
  record "tamsel_seek_ms_$sessions" "$seek_ms"
  record "tamsel_cpu_gb_$sessions" "$(cpu_per_gb "$ticks" "$bytes")"
  log "round $round: tamsel, $sessions session(s): $mbps MB/s, first byte ${open_ms} ms after the open," \
    "${seek_ms} ms after a seek; tamsel used $(core_percent "$ticks" "$seconds")% of one core"
}

# One curl after another on the same URL for SECONDS, the last one cut off
# at the end (its bytes so far count), like the client's fixed run time.
# Writes "bytes seconds first-byte-ms" to OUT.
curl_for() {
  local url="$1" seconds="$2" out="$3"
  local started="$EPOCHREALTIME" bytes=0 first_ms="" left size start_transfer
  while :; do
    left="$(awk -v a="$started" -v b="$EPOCHREALTIME" -v s="$seconds" 'BEGIN { printf "%.3f", a + s - b }')"
    awk -v l="$left" 'BEGIN { exit !(l > 0.01) }' || break
    size=0 start_transfer=0
    read -r size start_transfer < <(curl --noproxy '*' --silent --output /dev/null --max-time "$left" \
      --write-out '%{size_download} %{time_starttransfer}\n' "$url" || true) || true
    bytes=$((bytes + ${size:-0}))
    [[ -n "$first_ms" ]] || first_ms="$(awk -v t="${start_transfer:-0}" 'BEGIN { printf "%.3f", t * 1000 }')"
  done
  echo "$bytes $(elapsed_since "$started") $first_ms" >"$out"
}

# nginx to SESSIONS curls at once for RUN_SECONDS; the total is the sum of
# each curl's MB/s, as the client sums its sessions'.
measure_nginx() {
  local round="$1" sessions="$2" url="http://127.0.0.1:$NGINX_PORT/$FILE_NAME"
  local ticks started seconds i pid mbps first_ms bytes
  ticks="$(nginx_worker_ticks)"
  started="$EPOCHREALTIME"
  CURL_PIDS=()
  for ((i = 1; i <= sessions; i++)); do
    curl_for "$url" "$RUN_SECONDS" "$WORK_DIR/nginx-$round-$sessions-$i.txt" &
    CURL_PIDS+=($!)
  done
  for pid in "${CURL_PIDS[@]}"; do wait "$pid"; done
  CURL_PIDS=()
  seconds="$(elapsed_since "$started")"
  ticks=$(($(nginx_worker_ticks) - ticks))
  kill -0 "$NGINX_PID" 2>/dev/null || die "nginx exited during the run"
  mbps="$(cat "$WORK_DIR/nginx-$round-$sessions-"*.txt | awk '{ if ($2 > 0) total += $1 / 1e6 / $2 } END { printf "%.1f", total }')"
  bytes="$(cat "$WORK_DIR/nginx-$round-$sessions-"*.txt | awk '{ total += $1 } END { printf "%.0f", total }')"
  read -r _ _ first_ms <"$WORK_DIR/nginx-$round-$sessions-1.txt"
  record "nginx_mbps_$sessions" "$mbps"
  record "nginx_first_ms_$sessions" "$first_ms"
  record "nginx_cpu_gb_$sessions" "$(cpu_per_gb "$ticks" "$bytes")"
  log "round $round: nginx, $sessions session(s): $mbps MB/s, first byte ${first_ms} ms after the request;" \
    "nginx workers used $(core_percent "$ticks" "$seconds")% of one core"
}

# A headset opens the file with a window far beyond its end and stops
# reading. The peak is VmHWM, reset to the current size first (clear_refs
# 5) so start-up does not count, or, where that reset fails, the largest
# VmRSS seen in samples every 0.1 s.
measure_hold() {
  local round="$1" out="$WORK_DIR/hold-$1.txt"
  local before peak hwm rss samples=0 series="" hwm_reset=1
  echo 5 >"/proc/$TAMSEL_PID/clear_refs" 2>/dev/null || hwm_reset=0
  before="$(status_kib "$TAMSEL_PID" VmRSS)"
  peak="$before"
  "$HEADSET_BIN" hold "$FILE_ID" --seconds "$HOLD_SECONDS" >"$out" 2>"$out.err" &
  CLIENT_PID=$!
  while kill -0 "$CLIENT_PID" 2>/dev/null; do
    rss="$(status_kib "$TAMSEL_PID" VmRSS)" || die "tamsel exited while a headset held its window"
    if ((rss > peak)); then peak=$rss; fi
    if ((samples++ % 10 == 0)); then
      series+="${series:+ }$(awk -v k="$rss" 'BEGIN { printf "%.0f", k / 1024 }')"
    fi
    sleep 0.1
  done
  local status=0
  wait "$CLIENT_PID" || status=$?
  CLIENT_PID=""
  ((status == 0)) || { cat "$out" "$out.err" >&2; die "morvane-headset hold exited with status $status"; }
  hwm="$(status_kib "$TAMSEL_PID" VmHWM)"
  if ((hwm_reset)); then
    if ((hwm > peak)); then peak=$hwm; fi
  else
    log "warning: could not reset VmHWM; the peak is the largest VmRSS sampled"
  fi
  record hold_before_mib "$(awk -v k="$before" 'BEGIN { printf "%.1f", k / 1024 }')"
  record hold_peak_mib "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')"
  record hold_growth_mib "$(awk -v a="$before" -v b="$peak" 'BEGIN { printf "%.1f", (b - a) / 1024 }')"
  HOLD_SERIES[$round]="$series"
  log "round $round: held for ${HOLD_SECONDS}s: VmRSS $((before / 1024)) MiB before, peak $((peak / 1024)) MiB;" \
    "VmRSS each second (MiB): $series"
}
declare -A HOLD_SERIES=()

# Ratio of two space-separated lists of per-round values, round by round.
paired_ratios() {
  local a b i out=()
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  for ((i = 0; i < ${#a[@]}; i++)); do
    out+=("$(awk -v x="${a[i]}" -v y="${b[i]}" 'BEGIN { if (y > 0) printf "%.3f", x / y; else print "n/a" }')")
  done
  echo "${out[*]}"
}

# One round on a freshly started tamsel: the stalled headset first (so the
# memory before it is the idle server's), then each throughput measure next
# to its nginx twin, the order swapped every other round so that drift on
# the machine does not always favour the same side.
run_round() {
  local round="$1" sessions
  log "round $round of $ROUNDS"
  warm_page_cache
  start_tamsel
  wait_for_file_id
  measure_hold "$round"
  for sessions in 1 "$SESSIONS"; do
    if ((round % 2)); then
      measure_tamsel "$round" "$sessions"
      measure_nginx "$round" "$sessions"
    else
      measure_nginx "$round" "$sessions"
      measure_tamsel "$round" "$sessions"
    fi
  done
  stop_tamsel
}

# A row: label, the per-round values, decimals, and optionally an aim text
# with its verdict on the median ("<=" or ">=" and the bound).
print_row() {
  local label="$1" values="$2" decimals="$3" aim_op="${4:-}" aim="${5:-}"
  local median low high verdict=""
  # shellcheck disable=SC2086 # one argument per round
  read -r median low high < <(median_min_max $values)
  if [[ -n "$aim_op" ]]; then
    if awk -v m="$median" -v a="$aim" -v op="$aim_op" 'BEGIN { exit !(op == ">=" ? m >= a : m <= a) }'; then
      verdict="met"
    else
      verdict="MISSED"
    fi
    verdict="$aim_op $aim  $verdict"
  fi
  printf "%-44s %10.*f %21s   %s\n" "$label" "$decimals" "$median" \
    "$(printf '%.*f-%.*f' "$decimals" "$low" "$decimals" "$high")" "$verdict"
}

print_report() {
  local n="$SESSIONS" ratio_1 ratio_n round
  ratio_1="$(paired_ratios "${VALUES[tamsel_mbps_1]}" "${VALUES[nginx_mbps_1]}")"
  ratio_n="$(paired_ratios "${VALUES[tamsel_mbps_$n]}" "${VALUES[nginx_mbps_$n]}")"

  echo
  echo "$FILE_MB MiB file from the page cache over loopback; $ROUNDS round(s), median and min-max of the rounds"
  echo "${RUN_SECONDS}s per throughput run, ${HOLD_SECONDS}s hold; $(nproc) cores shared by the clients and the servers"
  echo "MB = 10^6 bytes; CPU busy just before the runs: ${BUSY_BEFORE}%"
  echo
  printf "%-44s %10s %21s   %s\n" measure median min-max aim
  print_row "tamsel 1 session, MB/s" "${VALUES[tamsel_mbps_1]}" 1
  print_row "nginx  1 session, MB/s" "${VALUES[nginx_mbps_1]}" 1
  print_row "tamsel/nginx, 1 session" "$ratio_1" 2 ">=" "$AIM_RATIO"
  print_row "tamsel $n sessions, total MB/s" "${VALUES[tamsel_mbps_$n]}" 1
  print_row "nginx  $n sessions, total MB/s" "${VALUES[nginx_mbps_$n]}" 1
  print_row "tamsel/nginx, $n sessions" "$ratio_n" 2 ">=" "$AIM_RATIO"
  print_row "first byte after the open, 1 session, ms" "${VALUES[tamsel_open_ms_1]}" 2 "<=" "$AIM_TTFB_MS"
  print_row "first byte after a seek, 1 session, ms" "${VALUES[tamsel_seek_ms_1]}" 2 "<=" "$AIM_TTFB_MS"
  print_row "first byte after the open, $n sessions, ms" "${VALUES[tamsel_open_ms_$n]}" 2
  print_row "first byte after a seek, $n sessions, ms" "${VALUES[tamsel_seek_ms_$n]}" 2
  print_row "nginx first byte (curl), 1 session, ms" "${VALUES[nginx_first_ms_1]}" 2
  print_row "tamsel CPU per GB sent, 1 session, s" "${VALUES[tamsel_cpu_gb_1]}" 3
  print_row "nginx  CPU per GB sent, 1 session, s" "${VALUES[nginx_cpu_gb_1]}" 3
  print_row "tamsel CPU per GB sent, $n sessions, s" "${VALUES[tamsel_cpu_gb_$n]}" 3
  print_row "nginx  CPU per GB sent, $n sessions, s" "${VALUES[nginx_cpu_gb_$n]}" 3
  print_row "hold: tamsel VmRSS before, MiB" "${VALUES[hold_before_mib]}" 1
  print_row "hold: tamsel peak (VmHWM), MiB" "${VALUES[hold_peak_mib]}" 1
  print_row "hold: growth while held, MiB" "${VALUES[hold_growth_mib]}" 1 "<=" "$AIM_HOLD_GROWTH_MIB"
  echo
  echo "hold: tamsel VmRSS each second while the headset held its window (MiB; queue cap ${QUEUE_CAP_MIB} MiB):"
  for ((round = 1; round <= ROUNDS; round++)); do echo "  round $round: ${HOLD_SERIES[$round]}"; done
  echo "first byte: the client's mean per run from the request to the first whole 1 MiB chunk (after a seek:"
  echo "each restart at the end of the file); at $n sessions for information, under full load. CPU per GB:"
  echo "the server's CPU time (tamsel, or nginx's workers) per 10^9 bytes it sent."
}

# The curl loops of an interrupted nginx measure: each loop, then its curl.
stop_curls() {
  local pid
  for pid in "${CURL_PIDS[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
}

run_inside_namespace() {
  clean_up_on_exit CLIENT_PID TAMSEL_PID NGINX_PID
  trap 'stop_curls; bench_cleanup' EXIT
  bring_up_loopback
  prepare_work_dir
  # Anything a tool writes to its working folder goes away with the rest.
  cd "$WORK_DIR"
  create_stream_file
  warm_page_cache
  start_nginx
  start_tamsel
  share_folder
  wait_for_file_id
  check_both_send_the_file
  stop_tamsel
  note_load

  local round
  for ((round = 1; round <= ROUNDS; round++)); do run_round "$round"; done
  print_report
}

bench_main build
