# shellcheck shell=bash
# Helpers shared by the benchmark scripts in this folder; sourced, never run.
#
# Every benchmark has the same shape: outside, install the tools it lacks and
# build; then re-run itself inside a private network namespace, where only
# loopback (and at most a veth pair that stays in the namespace) exists, so
# nothing it sends can reach a real network; there, start what it measures,
# wait for it, measure, and clean up on any exit, Ctrl+C included.
#
# The caller sets `set -euo pipefail` before sourcing this file.

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  echo "bench/lib.sh is sourced by the benchmark scripts, not run" >&2
  exit 1
fi

# The script that sourced this file, by absolute path, so it can re-run
# itself inside the namespace whatever folder it was started from.
BENCH_SELF="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)/$(basename "${BASH_SOURCE[1]}")"
BENCH_NAME="$(basename "$BENCH_SELF" .sh)"
REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RELEASE_BUILD_DIR="$REPO_ROOT/build/release"
readonly BENCH_SELF BENCH_NAME REPO_ROOT RELEASE_BUILD_DIR

log() { printf '%s: %s\n' "$BENCH_NAME" "$*" >&2; }
die() { log "error: $*"; exit 1; }

as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "needs root or sudo to run: $*"
  fi
}

# ---------------------------------------------------------------------------
# Outside the namespace: tools and build (both need the network or the tree).
# ---------------------------------------------------------------------------

# A command given by path (/usr/bin/time, whose name alone is a bash keyword)
# must be that file. Otherwise look in /usr/sbin and /sbin as well, which a
# normal user's PATH may lack (nginx lives there).
command_present() {
  local cmd="$1"
  if [[ "$cmd" == */* ]]; then
    [[ -x "$cmd" ]]
  else
    command -v "$cmd" >/dev/null 2>&1 || [[ -x "/usr/sbin/$cmd" || -x "/sbin/$cmd" ]]
  fi
}

# install_missing_packages COMMAND=PACKAGE...
# Installs only the Debian packages whose command is missing, so a second run
# does not touch apt at all.
install_missing_packages() {
  local pair missing=()
  for pair in "$@"; do
    command_present "${pair%%=*}" || missing+=("${pair#*=}")
  done
  ((${#missing[@]} == 0)) && return 0

  log "installing ${missing[*]}"
  # Through env: sudo would drop an exported DEBIAN_FRONTEND.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build_release_preset BUILD_DIR TARGET...
# Builds the targets with the release preset. Build output goes to stderr:
# stdout carries only the report.
build_release_preset() {
  local build_dir="$1"
  shift
  log "building $* (release preset) in $build_dir"
  # Build dependencies for a fresh machine; cheap when all are present.
  if [[ -x "$REPO_ROOT/scripts/setup" ]]; then "$REPO_ROOT/scripts/setup" >&2; fi
  (cd "$REPO_ROOT" && cmake --preset release -B "$build_dir" >/dev/null &&
    cmake --build "$build_dir" --target "$@") >&2
}

# The tamsel binary to measure: BENCH_TAMSEL_BIN (to compare two builds,
# say), made absolute because the run then works in its temporary folder,
# else the release preset's.
tamsel_bin() {
  local bin="${BENCH_TAMSEL_BIN:-$RELEASE_BUILD_DIR/tamsel/tamsel}"
  [[ "$bin" = /* ]] || bin="$PWD/$bin"
  echo "$bin"
}

# build_tamsel_unless_prebuilt TAMSEL_BIN
# BENCH_TAMSEL_BIN (to compare two builds, say) skips the build; TAMSEL_BIN
# is then that binary, else the release preset's.
build_tamsel_unless_prebuilt() {
  local bin="$1"
  if [[ -n "${BENCH_TAMSEL_BIN:-}" ]]; then
    [[ -x "$bin" ]] || die "BENCH_TAMSEL_BIN=$bin is not an executable"
    log "using prebuilt $bin"
    return 0
  fi
  build_release_preset "$RELEASE_BUILD_DIR" tamsel
  [[ -x "$bin" ]] || die "no binary at $bin after the build"
}

# ---------------------------------------------------------------------------
# Into the namespace.
# ---------------------------------------------------------------------------

# enter_private_network [VAR=VALUE...]
# Re-runs the calling script inside a fresh network namespace, with the given
# settings as its whole configuration. As root that is a plain unshare;
# otherwise sudo provides the privilege (a user namespace would map only one
# uid, and nginx's switch to its worker user fails there). The namespace the
# script leaves goes along, so the copy inside can check it really left it.
enter_private_network() {
  local settings=(
    "BENCH_OUTER_NETNS=$(readlink /proc/self/ns/net)"
    # sudo resets PATH; ip and nginx live in the sbin folders.
    "PATH=$PATH:/usr/sbin:/sbin"
    "$@"
  )
  local run=(unshare --net -- env "${settings[@]}" bash "$BENCH_SELF")
  log "entering a private network namespace"
  if ((EUID == 0)); then exec "${run[@]}"; fi
  command -v sudo >/dev/null 2>&1 || die "needs root or sudo for the private network namespace (unshare --net)"
  exec sudo "${run[@]}"
}

# True in the copy that enter_private_network started. Dies when that copy is
# still in the namespace it came from (BENCH_OUTER_NETNS set by hand, say):
# everything it goes on to do assumes no real network is reachable.
inside_private_network() {
  [[ -n "${BENCH_OUTER_NETNS:-}" ]] || return 1
  [[ "$(readlink /proc/self/ns/net)" != "$BENCH_OUTER_NETNS" ]] ||
    die "still in the machine's network namespace ($BENCH_OUTER_NETNS); refusing to run"
}

# bench_main BUILD_COMMAND...: the entry point of every benchmark. Outside
# the private network namespace it installs what is missing, builds (the
# command given) and runs the script again inside one; inside, it measures
# (the script's run_inside_namespace).
bench_main() {
  if inside_private_network; then
    run_inside_namespace
  else
    install_missing_tools
    "$@"
    enter_private_network_with_settings
  fi
}

# require_only_interfaces NAME...
# Dies unless the namespace holds exactly these interfaces and nothing else:
# the guarantee that the traffic generated stays inside it. A veth end is
# listed as "lan0@lan1" and compared as "lan0".
require_only_interfaces() {
  local allowed=" $* " name others=()
  while read -r name; do
    [[ "$allowed" == *" $name "* ]] || others+=("$name")
  done < <(ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }')
  ((${#others[@]} == 0)) || die "unexpected interfaces in the private network namespace: ${others[*]}"
}

# A fresh namespace holds loopback alone, down; anything else means this is
# not the namespace enter_private_network made.
bring_up_loopback() {
  require_only_interfaces lo
  ip link set lo up
}

# ---------------------------------------------------------------------------
# Inside the namespace: processes, temporary folder, cleanup.
# ---------------------------------------------------------------------------

WORK_DIR=""         # temporary folder of the run, removed on exit
BENCH_PID_VARS=()   # names of the variables holding pids to stop on exit

# Creates the run's temporary folder in WORK_DIR.
make_work_dir() {
  WORK_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tamsel-$BENCH_NAME.XXXXXX")"
}

# stop_process PID
# Asks politely, gives a graceful shutdown (the SDK's included) ten seconds,
# then insists. An empty or finished pid is left alone.
stop_process() {
  local pid="$1" i
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local var
  for var in "${BENCH_PID_VARS[@]}"; do stop_process "${!var:-}"; done
  if [[ -n "$WORK_DIR" ]]; then rm -rf -- "$WORK_DIR"; fi
}

# clean_up_on_exit [PID_VAR...]
# On any exit, stops the processes whose pids these variables hold at that
# moment, in this order, then removes WORK_DIR. Variables rather than pids:
# a script clears one once it has waited for that process, so a pid the
# system may have handed to someone else since is never signalled.
# shellcheck disable=SC2120 # no pid at all is a valid call
clean_up_on_exit() {
  BENCH_PID_VARS=("$@")
  trap bench_cleanup EXIT
  # Ctrl+C and kill end the run through the EXIT trap.
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# curl without any proxy from the environment: only the namespace's own
# addresses exist here. Each script sets FETCH_MAX_TIME_S to suit its answers.
FETCH_MAX_TIME_S=10
fetch() { curl --noproxy '*' --silent --show-error --max-time "$FETCH_MAX_TIME_S" "$@"; }

# wait_for_health NAME PORT PID LOG_FILE TIMEOUT_S [FETCH_COMMAND]
# Waits until the tamsel on 127.0.0.1:PORT answers /v1/health (asked with
# FETCH_COMMAND, default fetch: another one can ask from inside a lab
# namespace). Start-up restores every stored resource before the listener
# opens, so the first answer means the server is ready. Dies, with the end
# of its log, if the process exits first or the time runs out.
wait_for_health() {
  local name="$1" port="$2" pid="$3" log_file="$4" timeout_s="$5" fetcher="${6:-fetch}"
  local deadline=$((SECONDS + timeout_s))
  until "$fetcher" --fail --output /dev/null "http://127.0.0.1:$port/v1/health" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 20 "$log_file" >&2 || true
      die "$name exited during start-up"
    fi
    ((SECONDS < deadline)) || die "$name did not answer /v1/health within ${timeout_s}s"
    sleep 0.1
  done
}

# ---------------------------------------------------------------------------
# Inside the namespace: measuring.
# ---------------------------------------------------------------------------

# utime + stime of every thread of process PID so far, in clock ticks. The
# command name in field 2 may hold spaces, so fields are counted after ")".
# stop_tamsel_logged PID LOG: an orderly stop, which must also shut the
# SDK down; warns when LOG lacks the SDK's shutdown line.
stop_tamsel_logged() {
  stop_process "$1"
  grep -q "Morvane SDK shutdown returned successfully" "$2" ||
    log "warning: tamsel did not log the SDK's shutdown: $(tail -n 3 "$2")"
}

# share_folder_through FETCH PORT FOLDER ANSWER: shares FOLDER with the tamsel
# on PORT, asking with the command FETCH (fetch, or a wrapper that runs it in
# another namespace); the answer lands in ANSWER. Dies unless it is 200.
share_folder_through() {
  local via="$1" port="$2" folder="$3" answer="$4" body status
  body="$(python3 -c 'import json, sys; print(json.dumps({"path": sys.argv[1]}))' "$folder")"
  status="$("$via" --output "$answer" --write-out '%{http_code}' -X POST \
    -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$port/v1/resources/file-folder")"
  [[ "$status" == 200 ]] || die "sharing $folder answered HTTP $status: $(cat "$answer")"
}

cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# status_kib PID KEY: a kB field of /proc/PID/status (VmRSS, VmHWM) or a
# count (Threads).
status_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# Share of CPU time spent busy over one second, from /proc/stat.
cpu_busy_percent() {
  local before after
  before="$(head -n 1 /proc/stat)"
  sleep 1
  after="$(head -n 1 /proc/stat)"
  awk -v a="$before" -v b="$after" 'BEGIN {
    split(a, x); split(b, y)
    for (i = 2; i <= 9; i++) total += y[i] - x[i]
    idle = (y[5] - x[5]) + (y[6] - x[6])  # idle and iowait
    printf "%.0f", (total > 0 ? 100 * (total - idle) / total : 0)
  }'
}

# Clients and servers share the machine's cores: anything else busy (a
# build, say) skews the figures, so a report shows how busy it was just
# before the runs, in BUSY_BEFORE (the load average would still carry the
# script's own build).
BUSY_BEFORE=""
note_load() {
  BUSY_BEFORE="$(cpu_busy_percent)"
  if ((BUSY_BEFORE > 10)); then
    log "warning: CPU ${BUSY_BEFORE}% busy before the runs; other work on this machine will skew the figures"
  fi
}

# median_min_max VALUE...: "median min max" of the numbers (the mean of the
# two middle ones for an even count), so a report shows the spread of its
# rounds and not only one of them.
median_min_max() {
  printf '%s\n' "$@" | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "n/a n/a n/a"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR]
    }'
}

# nginx, the reference server of several benchmarks.
nginx_binary() { command -v nginx 2>/dev/null || echo /usr/sbin/nginx; }

# launch_nginx DIR PROBE_URL
# Starts nginx in the foreground of a background job with DIR/nginx.conf
# (which must say `daemon off;` and keep its pid, logs and temp folders in
# DIR), sets NGINX_PID, and waits until PROBE_URL answers. Dies, with
# nginx's error log, if it does not.
NGINX_PID=""
launch_nginx() {
  local dir="$1" probe_url="$2" i
  # -e: the start-up error log too stays out of /var/log/nginx.
  "$(nginx_binary)" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  NGINX_PID=$!
  for ((i = 0; i < 50; i++)); do
    fetch --fail --output /dev/null "$probe_url" 2>/dev/null && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/error.log" >&2 || true
  die "nginx did not start"
}

# headset_file_id LIST_JSON PATH SIZE: the file id under which a headset's
# resource list (the output of `morvane-headset list --json`, in LIST_JSON)
# carries the file at PATH with all its SIZE bytes; fails while it does not
# (not scanned yet, or no list at all).
headset_file_id() {
  [[ -s "$1" ]] || return 1
  python3 -c '
import json, sys
listing = json.load(open(sys.argv[1]))
ids = [node["id"] for folder in listing["folders"] for node in folder["nodes"]
       if not node["is_dir"] and node["path"] == sys.argv[2] and node["size"] == int(sys.argv[3])]
print(ids[0]) if ids else sys.exit(1)
' "$@"
}

# require_whole_numbers NAME...: dies unless each named variable holds a
# positive whole number.
require_whole_numbers() {
  local name
  for name in "$@"; do
    [[ "${!name}" =~ ^[1-9][0-9]*$ ]] || die "$name must be a positive whole number, not '${!name}'"
  done
}

# build_streaming_binaries TAMSEL BRIDGE HEADSET: for the benchmarks that
# stream to the reference client. Builds tamsel, the bridge, the SDK and
# morvane-headset with the release preset, unless BENCH_TAMSEL_BIN names a
# prebuilt tamsel; then dies unless all three files are there.
build_streaming_binaries() {
  if [[ -n "${BENCH_TAMSEL_BIN:-}" ]]; then
    log "using prebuilt $1"
  else
    build_release_preset "$RELEASE_BUILD_DIR" tamsel morvane_bridge morvane morvane-headset
  fi
  [[ -x "$1" ]] || die "no tamsel at $1"
  [[ -f "$2" ]] || die "no bridge at $2"
  [[ -x "$3" ]] || die "no morvane-headset at $3"
}
