#!/usr/bin/env bash
# Checks the package's systemd unit: systemd-analyze verify parses it with
# the program it starts replaced by the tamsel of this build (verify wants an
# existing executable), and any complaint, even one systemd would only log
# and ignore, fails the test. Then the paths in the unit must be the ones the
# package installs. Exit 77 (skipped) where systemd-analyze is missing.
# Arguments: build folder, source folder.
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
unit=$source/packaging/deb/morvane.service

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=/opt/morvane/bin/tamsel#ExecStart=$build/tamsel/tamsel#" "$unit" >"$work/morvane.service"
status=0
# SYSTEMD_LOG_LEVEL: warnings and errors only; no colour codes in the output.
output=$(SYSTEMD_LOG_LEVEL=warning SYSTEMD_COLORS=0 systemd-analyze verify "$work/morvane.service" 2>&1) || status=$?
if ((status != 0)) || [[ -n $output ]]; then
  echo "FAIL: systemd-analyze verify (status $status):" >&2
  echo "$output" >&2
  exit 1
fi

failures=0
expect() {
  grep -qx -- "$1" "$unit" || { echo "FAIL: the unit lacks the line: $1" >&2; failures=$((failures + 1)); }
}
# Where the package puts the server and the bridge (bin/ and lib/ of
# /opt/morvane), where the state lives, where the owner's settings are read.
expect 'ExecStart=/opt/morvane/bin/tamsel'
expect 'Environment=MORVANE_BRIDGE_PATH=/opt/morvane/lib/libmorvane_bridge.so'
expect 'WorkingDirectory=/var/lib/morvane'
expect 'Environment=NAS_DATA_DIR=/var/lib/morvane'
expect 'EnvironmentFile=-/etc/default/morvane'
expect 'Restart=on-failure'
grep -q 'DESTINATION /lib/systemd/system' "$source/cmake/packaging.cmake" ||
  { echo "FAIL: the package does not install the unit in /lib/systemd/system" >&2; failures=$((failures + 1)); }
if ((failures)); then exit 1; fi
echo "systemd unit: verified"
