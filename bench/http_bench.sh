#!/usr/bin/env bash
# HTTP throughput of tamsel next to nginx serving the very same bytes as
# static files. nginx is the yardstick: it shows what this machine can push
# through loopback for a given body size, so the tamsel/nginx ratio says how
# much the server itself costs, whatever the machine.
#
#   bench/http_bench.sh
#
# Environment:
#   BENCH_THREADS      wrk threads              (default 2)
#   BENCH_CONNECTIONS  wrk open connections     (default 64)
#   BENCH_DURATION     wrk run time per target  (default 10s)
#   BENCH_RESOURCES    stored resources         (default 1000)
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
readonly RESOURCE_COUNT="${BENCH_RESOURCES:-1000}"

# Ports only exist inside the private namespace, so fixed ones cannot clash
# with anything running on the machine.
readonly TAMSEL_PORT=18099
readonly NGINX_PORT=18098
readonly STARTUP_TIMEOUT_S=120
readonly AIM_HEALTH_RATIO=0.8
# curl's limit for any one answer, the 1,000-resource listing included.
FETCH_MAX_TIME_S=10

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build (both need the network or the tree).
# ---------------------------------------------------------------------------

install_missing_tools() {
  install_missing_packages wrk=wrk nginx=nginx curl=curl python3=python3 unshare=util-linux ip=iproute2
}

# Everything the copy inside the namespace needs to know, fully resolved.
enter_private_network_with_settings() {
  enter_private_network "BENCH_THREADS=$THREADS" "BENCH_CONNECTIONS=$CONNECTIONS" \
    "BENCH_DURATION=$DURATION" "BENCH_RESOURCES=$RESOURCE_COUNT" "BENCH_TAMSEL_BIN=$TAMSEL_BIN"
}

# ---------------------------------------------------------------------------
# Inside the namespace.
# ---------------------------------------------------------------------------

TAMSEL_PID=""
WRK_PID=""

prepare_work_dir() {
  make_work_dir
  # nginx's workers drop to an unprivileged user and must read the bodies.
  chmod 0755 "$WORK_DIR"
  mkdir -p "$WORK_DIR"/{data,shared,thumbs,www,nginx}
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
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK_DIR/www;
  }
}
EOF
}

start_nginx() {
  write_nginx_config
  log "starting nginx on 127.0.0.1:$NGINX_PORT"
  launch_nginx "$WORK_DIR/nginx" "http://127.0.0.1:$NGINX_PORT/health.json"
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

declare -A RESULT=()   # wrk summary by target, see summarize_wrk
declare -A SKIPPED=()  # why tamsel's side of a pair was not measured

measure() {
  local key="$1" url="$2" line rps non2xx errors
  log "wrk -t$THREADS -c$CONNECTIONS -d$DURATION $url"
  run_wrk "$url" "$WORK_DIR/wrk-$key.txt"
  line="$(summarize_wrk "$WORK_DIR/wrk-$key.txt")"
  read -r rps _ _ _ non2xx errors <<<"$line"
  ((non2xx == 0 && errors == 0)) || log "$key: $non2xx non-2xx answers, $errors socket errors"
  # A server that died under load would leave numbers that mean nothing.
  kill -0 "$TAMSEL_PID" 2>/dev/null || die "tamsel exited during the run"
  kill -0 "$NGINX_PID" 2>/dev/null || die "nginx exited during the run"
  RESULT[$key]="$line"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

print_row() {
  local label="$1" key="$2" ratio_text="${3:-}"
  if [[ -z "${RESULT[$key]:-}" ]]; then
    local why="skipped"
    [[ "$key" == tamsel_* ]] && why="${SKIPPED[${key#tamsel_}]:-skipped}"
    printf '%-26s %12s %9s %9s %9s %8s\n' "$label" "$why" "-" "-" "-" "$ratio_text"
    return
  fi
  local rps p50 p90 p99
  read -r rps p50 p90 p99 _ <<<"${RESULT[$key]}"
  printf '%-26s %12.0f %9.2f %9.2f %9.2f %8s\n' "$label" "$rps" "$p50" "$p90" "$p99" "$ratio_text"
}

pair_ratio() {
  local tamsel_key="$1" nginx_key="$2"
  [[ -n "${RESULT[$tamsel_key]:-}" && -n "${RESULT[$nginx_key]:-}" ]] || { echo "-"; return; }
  echo "$(ratio "${RESULT[$tamsel_key]%% *}" "${RESULT[$nginx_key]%% *}")x"
}

# Size of the body a pair was measured with, or why it was not.
body_size() {
  local file="$WORK_DIR/check-tamsel-$1"
  if [[ -n "${RESULT[tamsel_$1]:-}" ]]; then echo "$(wc -c <"$file") bytes"; else echo "not measured"; fi
}

print_report() {
  local health_ratio resources_ratio
  health_ratio="$(pair_ratio tamsel_health nginx_health)"
  resources_ratio="$(pair_ratio tamsel_resources nginx_resources)"

  echo
  echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency; $(nproc) cores shared by wrk and the servers"
  echo "$RESOURCE_COUNT stored resources; bodies: health $(body_size health), resources $(body_size resources)"
  echo "CPU busy just before the runs: ${BUSY_BEFORE}%"
  printf '%-26s %12s %9s %9s %9s %8s\n' target "requests/s" "p50 ms" "p90 ms" "p99 ms" "t/nginx"
  print_row "tamsel GET /v1/health" tamsel_health "$health_ratio"
  print_row "nginx  health.json" nginx_health
  print_row "tamsel GET /v1/resources" tamsel_resources "$resources_ratio"
  print_row "nginx  resources.json.body" nginx_resources
  echo

  local aim="aim: tamsel /v1/health at >= ${AIM_HEALTH_RATIO}x nginx's requests/s"
  if [[ "$health_ratio" == "-" ]]; then
    echo "$aim: not measured"
  elif awk -v r="${health_ratio%x}" -v aim="$AIM_HEALTH_RATIO" 'BEGIN { exit !(r + 0 >= aim + 0) }'; then
    echo "$aim: met ($health_ratio)"
  else
    echo "$aim: NOT met ($health_ratio)"
  fi
}

# Measures one endpoint on both sides, with identical wrk settings.
bench_pair() {
  local name="$1" tamsel_path="$2" nginx_path="$3"
  local tamsel_url="http://127.0.0.1:$TAMSEL_PORT$tamsel_path"
  local nginx_url="http://127.0.0.1:$NGINX_PORT$nginx_path"
  check_pair "$name" "$tamsel_url" "$nginx_url" || return 0
  measure "tamsel_$name" "$tamsel_url"
  measure "nginx_$name" "$nginx_url"
}

run_inside_namespace() {
  clean_up_on_exit WRK_PID TAMSEL_PID NGINX_PID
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

  bench_pair health /v1/health /health.json
  bench_pair resources /v1/resources /resources.json.body
  print_report
}

main() {
  if inside_private_network; then
    run_inside_namespace
  else
    install_missing_tools
    build_tamsel_unless_prebuilt "$TAMSEL_BIN"
    enter_private_network_with_settings
  fi
}

main "$@"
