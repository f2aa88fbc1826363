#!/usr/bin/env bash
# HTTP throughput of tamsel next to nginx serving the very same bytes as
# static files. nginx is the yardstick: it shows what this machine can push
# through loopback for a given body size, so the tamsel/nginx ratio says how
# much the server itself costs, whatever the machine.
#
#   bench/http_bench.sh
#
# nginx runs twice over the same files: with one worker (one process: the
# cheapest server there is, on the footing of a single event loop) and with
# `worker_processes auto` (one per core, as tamsel runs one thread per core).
#
# Environment:
#   BENCH_THREADS      wrk threads              (default 2)
#   BENCH_CONNECTIONS  wrk open connections     (default 64)
#   BENCH_DURATION     wrk run time per target  (default 10s)
#   BENCH_ROUNDS       rounds of all targets    (default 3); the report
#                      gives the median and the spread of the ratios
#   BENCH_RESOURCES    stored resources         (default 1000)
#   BENCH_PROFILE      1: record tamsel with perf during the first round
#                      and print the functions that took most of its time
#   BENCH_PROFILE_DIR  a folder to keep the perf recordings in
#   BENCH_TAMSEL_BIN   run this tamsel binary instead of building the
#                      release preset
#
# Everything after the build runs inside a private network namespace with
# only loopback up, so no packet can reach the machine's real networks.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A prebuilt binary (to compare two builds, say) skips the release build.
TAMSEL_BIN="$(tamsel_bin)"
readonly TAMSEL_BIN

readonly THREADS="${BENCH_THREADS:-2}"
readonly CONNECTIONS="${BENCH_CONNECTIONS:-64}"
readonly DURATION="${BENCH_DURATION:-10s}"
readonly ROUNDS="${BENCH_ROUNDS:-3}"
readonly RESOURCE_COUNT="${BENCH_RESOURCES:-1000}"
readonly PROFILE="${BENCH_PROFILE:-0}"
readonly PROFILE_DIR="${BENCH_PROFILE_DIR:-}"

# Ports only exist inside the private namespace, so fixed ones cannot clash
# with anything running on the machine.
readonly TAMSEL_PORT=18099
readonly NGINX_PORT=18098      # worker_processes 1
readonly NGINX_AUTO_PORT=18097 # worker_processes auto
readonly STARTUP_TIMEOUT_S=120
readonly AIM_HEALTH_RATIO=0.8
readonly AIM_RESOURCES_RATIO=0.5
# curl's limit for any one answer, the 1,000-resource listing included.
FETCH_MAX_TIME_S=10

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build (both need the network or the tree).
# ---------------------------------------------------------------------------

install_missing_tools() {
  install_missing_packages wrk=wrk nginx=nginx curl=curl python3=python3 unshare=util-linux ip=iproute2
  if [[ "$PROFILE" == 1 ]]; then install_missing_packages perf=linux-perf; fi
}

# Everything the copy inside the namespace needs to know, fully resolved.
enter_private_network_with_settings() {
  enter_private_network "BENCH_THREADS=$THREADS" "BENCH_CONNECTIONS=$CONNECTIONS" \
    "BENCH_DURATION=$DURATION" "BENCH_ROUNDS=$ROUNDS" "BENCH_RESOURCES=$RESOURCE_COUNT" \
    "BENCH_PROFILE=$PROFILE" "BENCH_PROFILE_DIR=$PROFILE_DIR" "BENCH_TAMSEL_BIN=$TAMSEL_BIN"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

TAMSEL_PID=""
WRK_PID=""
NGINX_ONE_PID=""
NGINX_AUTO_PID=""
PERF_PID=""

prepare_work_dir() {
  make_work_dir
  # nginx's workers drop to an unprivileged user and must read the bodies.
  chmod 0755 "$WORK_DIR"
  mkdir -p "$WORK_DIR"/{data,shared,thumbs,www,nginx-one,nginx-auto}
}

# Writes resources.json as the server stores it: an array pretty printed with
# two spaces, fixed key order, no trailing newline. A mix of files, folders
# and URLs, some already linked, so restore and listing see every shape.
generate_resources() {
  python3 - "$RESOURCE_COUNT" "$WORK_DIR/data/resources.json" <<'PY'
import json, sys

count, path = int(sys.argv[1]), sys.argv[2]
base_time = 1_700_000_000  # fixed, so every run serves the same bytes
resources = []
for i in range(1, count + 1):
    r = {"id": i}
    if i % 10 == 0:
        r.update(kind="url", label=f"Stream {i:04d}",
                 target=f"http://127.0.0.1:8080/videos/clip-{i:04d}.mp4")
    elif i % 5 == 0:
        r.update(kind="file_folder", label=f"Show {i:04d}",
                 target=f"/shared/Series/Show {i:04d}", is_directory=True)
    else:
        r.update(kind="file_folder", label=f"Film {i:04d}",
                 target=f"/shared/Movies/Film {i:04d}.mkv")
        if i % 7 != 0:  # older entries were stored without the flag
            r["is_directory"] = False
    r["link_id"] = i if i % 3 == 0 else None
    r["created_at"] = base_time + i
    resources.append(r)
with open(path, "w", encoding="utf-8") as out:
    out.write(json.dumps(resources, indent=2, ensure_ascii=False))
PY
}

start_tamsel() {
  log "starting tamsel on 127.0.0.1:$TAMSEL_PORT with $RESOURCE_COUNT resources"
  NAS_BIND="127.0.0.1:$TAMSEL_PORT" \
    NAS_DATA_DIR="$WORK_DIR/data" \
    NAS_BROWSE_ROOT="$WORK_DIR/shared" \
    NAS_THUMB_DIR="$WORK_DIR/thumbs" \
    MORVANE_BRIDGE_PATH="$WORK_DIR/no-bridge.so" \
    NO_COLOR=1 \
    SPDLOG_LEVEL=tamsel=warn \
    "$TAMSEL_BIN" >"$WORK_DIR/tamsel.log" 2>&1 &
  TAMSEL_PID=$!
}

# The first answer from /v1/health means restore is over: its time is the
# cost of restoring RESOURCE_COUNT resources.
wait_for_tamsel() {
  local started="$EPOCHREALTIME"
  wait_for_health tamsel "$TAMSEL_PORT" "$TAMSEL_PID" "$WORK_DIR/tamsel.log" "$STARTUP_TIMEOUT_S"
  log "tamsel answers after $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')s"
  # Only warnings and errors reach the log; restore problems show up here.
  if [[ -s "$WORK_DIR/tamsel.log" ]]; then
    log "tamsel start-up log:"
    head -n 10 "$WORK_DIR/tamsel.log" >&2
  fi
}

# Saves each tamsel body once; nginx then serves exactly these bytes.
capture_bodies() {
  fetch --fail --output "$WORK_DIR/www/health.json" "http://127.0.0.1:$TAMSEL_PORT/v1/health"
  fetch --output "$WORK_DIR/www/resources.json.body" "http://127.0.0.1:$TAMSEL_PORT/v1/resources"
  chmod 0644 "$WORK_DIR"/www/*
}

# A self-contained config: its own prefix, pid, logs and temp folders, so the
# system's /etc/nginx, /var/lib/nginx and port 80 are never used.
# write_nginx_config DIR WORKERS PORT
write_nginx_config() {
  local dir="$1" workers="$2" port="$3"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $dir/nginx.pid;
lock_file $dir/nginx.lock;
error_log $dir/error.log warn;

events {
  worker_connections 1024;
}

http {
  access_log off;
  # No MIME table: every file is JSON, like the API it stands in for.
  types {}
  default_type application/json;
  sendfile on;
  tcp_nodelay on;
  # wrk keeps its connections open for the whole run; nginx's default cap of
  # 1000 requests per connection would add reconnects tamsel never pays.
  keepalive_timeout 65s;
  keepalive_requests 1000000000;

  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;

  server {
    listen 127.0.0.1:$port;
    root $WORK_DIR/www;
  }
}
EOF
}

start_nginx() {
  write_nginx_config "$WORK_DIR/nginx-one" 1 "$NGINX_PORT"
  log "starting nginx (1 worker) on 127.0.0.1:$NGINX_PORT"
  launch_nginx "$WORK_DIR/nginx-one" "http://127.0.0.1:$NGINX_PORT/health.json"
  NGINX_ONE_PID="$NGINX_PID"
  write_nginx_config "$WORK_DIR/nginx-auto" auto "$NGINX_AUTO_PORT"
  log "starting nginx (worker_processes auto) on 127.0.0.1:$NGINX_AUTO_PORT"
  launch_nginx "$WORK_DIR/nginx-auto" "http://127.0.0.1:$NGINX_AUTO_PORT/health.json"
  NGINX_AUTO_PID="$NGINX_PID"
  NGINX_PID=""
}

# One request per side before loading it: both must answer 200 with the same
# bytes, or the comparison would be meaningless. Returns 1 (after saying why)
# when tamsel does not serve the endpoint yet.
check_pair() {
  local name="$1" tamsel_url="$2" nginx_url="$3"
  local tamsel_body="$WORK_DIR/check-tamsel-$name" nginx_body="$WORK_DIR/check-nginx-$name"
  local tamsel_status tamsel_type nginx_status nginx_type
  read -r tamsel_status tamsel_type < <(fetch --output "$tamsel_body" --write-out '%{http_code} %{content_type}\n' "$tamsel_url" || true)
  read -r nginx_status nginx_type < <(fetch --output "$nginx_body" --write-out '%{http_code} %{content_type}\n' "$nginx_url" || true)
  if [[ "$tamsel_status" != 200 ]]; then
    log "$name: tamsel answers HTTP $tamsel_status, skipping this pair"
    SKIPPED[$name]="HTTP $tamsel_status"
    return 1
  fi
  [[ "$nginx_status" == 200 ]] || die "$name: nginx answers HTTP $nginx_status"
  cmp -s "$tamsel_body" "$nginx_body" || die "$name: tamsel and nginx bodies differ"
  [[ "$tamsel_type" == "$nginx_type" ]] ||
    log "$name: warning: Content-Type differs (tamsel '$tamsel_type', nginx '$nginx_type')"
  log "$name: both answer 200, $tamsel_type, the same $(wc -c <"$tamsel_body") bytes"
}

# Runs wrk into a report file. wrk treats Ctrl+C as "stop and print", so in
# the foreground bash would take it as handled and go on to the next target;
# waiting on it in the background (and in this shell, not a subshell) lets
# the INT and TERM traps end the whole run.
run_wrk() {
  local url="$1" report="$2"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url" >"$report" &
  WRK_PID=$!
  wait "$WRK_PID"
  WRK_PID=""
}

# Reduces a wrk report to "rps p50 p90 p99 non2xx errors", latencies in
# milliseconds.
summarize_wrk() {
  local report="$1"
  awk '
    function ms(v,   n, unit) {
      n = v + 0; unit = v; sub(/^[0-9.]+/, "", unit)
      if (unit == "us") return n / 1000
      if (unit == "s") return n * 1000
      if (unit == "m") return n * 60000
      return n
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "90%" { p90 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { non2xx = $NF }
    /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    END { printf "%.2f %.3f %.3f %.3f %d %d\n", rps, p50, p90, p99, non2xx, errors }
  ' "$report"
}

declare -A RESULT=()   # wrk summary by "<side>_<target>_<round>", see summarize_wrk
declare -A SKIPPED=()  # why tamsel's side of a pair was not measured

# Records tamsel's on-CPU time with perf while wrk loads it (first round
# only, so the other rounds measure it undisturbed); the report prints the
# functions with the largest share of it.
start_profile() {
  [[ "$PROFILE" == 1 ]] || return 0
  perf record -F 999 -g -p "$TAMSEL_PID" -o "$WORK_DIR/perf-$1.data" >/dev/null 2>&1 &
  PERF_PID=$!
}

stop_profile() {
  [[ -n "$PERF_PID" ]] || return 0
  kill -INT "$PERF_PID" 2>/dev/null || true
  wait "$PERF_PID" 2>/dev/null || true
  PERF_PID=""
}

measure() {
  local key="$1" url="$2" line non2xx errors
  log "wrk -t$THREADS -c$CONNECTIONS -d$DURATION $url"
  run_wrk "$url" "$WORK_DIR/wrk-$key.txt"
  line="$(summarize_wrk "$WORK_DIR/wrk-$key.txt")"
  read -r _ _ _ _ non2xx errors <<<"$line"
  ((non2xx == 0 && errors == 0)) || log "$key: $non2xx non-2xx answers, $errors socket errors"
  # A server that died under load would leave numbers that mean nothing.
  kill -0 "$TAMSEL_PID" 2>/dev/null || die "tamsel exited during the run"
  kill -0 "$NGINX_ONE_PID" 2>/dev/null || die "nginx (1 worker) exited during the run"
  kill -0 "$NGINX_AUTO_PID" 2>/dev/null || die "nginx (auto) exited during the run"
  RESULT[$key]="$line"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

# requests/s of a target, one line per round it was measured in.
rps_of_rounds() {
  local key="$1" round
  for ((round = 1; round <= ROUNDS; round++)); do
    if [[ -n "${RESULT[${key}_$round]:-}" ]]; then echo "${RESULT[${key}_$round]%% *}"; fi
  done
}

# The tamsel/nginx ratio of each round, one line each.
ratios_of_rounds() {
  local tamsel_key="$1" nginx_key="$2" round
  for ((round = 1; round <= ROUNDS; round++)); do
    [[ -n "${RESULT[${tamsel_key}_$round]:-}" && -n "${RESULT[${nginx_key}_$round]:-}" ]] || continue
    ratio "${RESULT[${tamsel_key}_$round]%% *}" "${RESULT[${nginx_key}_$round]%% *}"
    echo
  done
}

print_row() {
  local label="$1" key="$2" values median low high p50 p90 p99
  mapfile -t values < <(rps_of_rounds "$key")
  if ((${#values[@]} == 0)); then
    local why="skipped"
    [[ "$key" == tamsel_* ]] && why="${SKIPPED[${key#tamsel_}]:-skipped}"
    printf '%-28s %s\n' "$label" "$why"
    return
  fi
  read -r median low high <<<"$(median_min_max "${values[@]}")"
  read -r _ p50 p90 p99 _ <<<"${RESULT[${key}_1]}"
  printf '%-28s %10.0f %7.0f-%-7.0f %8.2f %8.2f %8.2f\n' "$label" "$median" "$low" "$high" "$p50" "$p90" "$p99"
}

ratio_line() {
  local label="$1" tamsel_key="$2" nginx_key="$3" values median low high
  mapfile -t values < <(ratios_of_rounds "$tamsel_key" "$nginx_key")
  if ((${#values[@]} == 0)); then
    printf '  %-48s %s\n' "$label" "-"
    return
  fi
  read -r median low high <<<"$(median_min_max "${values[@]}")"
  printf '  %-48s %5.2fx  (%.2f-%.2f; rounds: %s)\n' "$label" "$median" "$low" "$high" "${values[*]}"
}

aim_line() {
  local what="$1" tamsel_key="$2" nginx_key="$3" aim="$4" values median
  mapfile -t values < <(ratios_of_rounds "$tamsel_key" "$nginx_key")
  if ((${#values[@]} == 0)); then
    echo "aim: $what at >= ${aim}x nginx (1 worker): not measured"
    return
  fi
  read -r median _ _ <<<"$(median_min_max "${values[@]}")"
  if awk -v r="$median" -v aim="$aim" 'BEGIN { exit !(r + 0 >= aim + 0) }'; then
    echo "aim: $what at >= ${aim}x nginx (1 worker): met (median ${median}x)"
  else
    echo "aim: $what at >= ${aim}x nginx (1 worker): NOT met (median ${median}x)"
  fi
}

# Size of the body a pair was measured with, or why it was not.
body_size() {
  local file="$WORK_DIR/check-tamsel-$1"
  if [[ -z "${SKIPPED[$1]:-}" && -s "$file" ]]; then echo "$(wc -c <"$file") bytes"; else echo "not measured"; fi
}

print_profile() {
  local file="$WORK_DIR/perf-$1.data"
  [[ -s "$file" ]] || return 0
  echo
  echo "tamsel under wrk, $1 (perf, first round): self time by function, top entries"
  perf report -i "$file" --stdio --no-children -g none --sort dso,symbol --percent-limit 1 2>/dev/null |
    grep -E '^ +[0-9.]+%' | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' |
    cut -c 1-150 | head -n 25 || true
  # The whole recording, for perf report on it later.
  if [[ -n "$PROFILE_DIR" ]]; then cp "$file" "$PROFILE_DIR/"; fi
}

print_report() {
  echo
  echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, $ROUNDS rounds; $(nproc) cores shared by wrk and the servers"
  echo "$RESOURCE_COUNT stored resources; bodies: health $(body_size health), resources $(body_size resources)"
  echo "CPU busy just before the runs: ${BUSY_BEFORE}%"
  echo "requests/s: median and range of the rounds; latencies of the first round"
  printf '%-28s %10s %15s %8s %8s %8s\n' target "requests/s" "range" "p50 ms" "p90 ms" "p99 ms"
  print_row "tamsel GET /v1/health" tamsel_health
  print_row "nginx 1 worker health" nginx_one_health
  print_row "nginx auto health" nginx_auto_health
  print_row "tamsel GET /v1/resources" tamsel_resources
  print_row "nginx 1 worker resources" nginx_one_resources
  print_row "nginx auto resources" nginx_auto_resources
  echo
  echo "tamsel/nginx requests/s (median, range, every round):"
  ratio_line "/v1/health vs nginx 1 worker" tamsel_health nginx_one_health
  ratio_line "/v1/health vs nginx worker_processes auto" tamsel_health nginx_auto_health
  ratio_line "/v1/resources vs nginx 1 worker" tamsel_resources nginx_one_resources
  ratio_line "/v1/resources vs nginx worker_processes auto" tamsel_resources nginx_auto_resources
  echo
  aim_line "/v1/health" tamsel_health nginx_one_health "$AIM_HEALTH_RATIO"
  aim_line "/v1/resources" tamsel_resources nginx_one_resources "$AIM_RESOURCES_RATIO"
  print_profile health
  print_profile resources
}

# Measures one endpoint on every side, with identical wrk settings.
bench_pair() {
  local name="$1" tamsel_path="$2" nginx_path="$3" round="$4"
  local tamsel_url="http://127.0.0.1:$TAMSEL_PORT$tamsel_path"
  local nginx_url="http://127.0.0.1:$NGINX_PORT$nginx_path"
  local nginx_auto_url="http://127.0.0.1:$NGINX_AUTO_PORT$nginx_path"
  if ((round == 1)); then
    check_pair "$name" "$tamsel_url" "$nginx_url" || return 0
    check_pair "$name" "$tamsel_url" "$nginx_auto_url" || return 0
  elif [[ -n "${SKIPPED[$name]:-}" ]]; then
    return 0
  fi
  if ((round == 1)); then start_profile "$name"; fi
  measure "tamsel_${name}_$round" "$tamsel_url"
  stop_profile
  measure "nginx_one_${name}_$round" "$nginx_url"
  measure "nginx_auto_${name}_$round" "$nginx_auto_url"
}

run_inside_namespace() {
  clean_up_on_exit WRK_PID PERF_PID TAMSEL_PID NGINX_ONE_PID NGINX_AUTO_PID
  bring_up_loopback
  prepare_work_dir
  # Anything a tool writes to its working folder goes away with the rest.
  cd "$WORK_DIR"
  generate_resources
  start_tamsel
  wait_for_tamsel
  capture_bodies
  start_nginx
  note_load

  local round
  for ((round = 1; round <= ROUNDS; round++)); do
    log "round $round of $ROUNDS"
    bench_pair health /v1/health /health.json "$round"
    bench_pair resources /v1/resources /resources.json.body "$round"
  done
  print_report
}

bench_main build_tamsel_unless_prebuilt "$TAMSEL_BIN"
