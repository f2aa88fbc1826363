#!/usr/bin/env bash
# Installs a build folder into a temporary prefix, as cmake --install does for
# /opt/morvane, and checks what a server started from there depends on:
#  - the files are where tamsel and the docs expect them, and nothing of the
#    package-only component (systemd unit, /etc/default) lands anywhere;
#  - the bridge's run path finds the installed SDK beside it, and no installed
#    program or library points back into the build or source folder;
#  - libmorvane.so exports exactly the symbols of its version script, and the
#    bridge exactly the functions its header declares.
# Arguments: build folder, source folder. Uses readelf and c++filt only, so it
# works for cross builds too.
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"

# Files.
for f in bin/tamsel lib/libmorvane_bridge.so lib/libmorvane.so include/morvane/morvane.h; do
  [[ -f $prefix/$f ]] || fail "missing $f"
done
[[ -x $prefix/bin/tamsel ]] || fail "bin/tamsel is not executable"
while IFS= read -r path; do
  [[ $path == "$prefix"/* ]] || fail "installed outside the prefix: $path"
done <"$build/install_manifest.txt"
grep -q 'systemd\|/etc/default' "$build/install_manifest.txt" && fail "a plain install carries package-only files"

dynamic() { readelf -d "$1" 2>/dev/null; }
needed() { dynamic "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
run_paths() { dynamic "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n'; }

# Run paths: every library a file needs from this project resolves through
# its own run path (with $ORIGIN) to a file inside the prefix.
while IFS= read -r -d '' file; do
  head -c4 "$file" | grep -q $'\x7fELF' || continue
  for p in $(run_paths "$file"); do
    case $p in
      "$build"* | "$source"*) fail "$(basename "$file") has a run path into the build: $p" ;;
    esac
  done
  for lib in $(needed "$file"); do
    [[ $lib == libmorvane* ]] || continue
    found=""
    for p in $(run_paths "$file"); do
      candidate=${p//'$ORIGIN'/$(dirname "$file")}/$lib
      if [[ -f $candidate ]]; then found=$(realpath "$candidate"); break; fi
    done
    if [[ -z $found ]]; then
      fail "$(basename "$file") needs $lib, which its run path does not find in the prefix"
    elif [[ $found != "$(realpath "$prefix")"/* ]]; then
      fail "$(basename "$file") resolves $lib outside the prefix: $found"
    fi
  done
done < <(find "$prefix" -type f -print0)

needed "$prefix/lib/libmorvane_bridge.so" | grep -qx libmorvane.so || fail "the bridge does not link libmorvane.so"
needed "$prefix/bin/tamsel" | grep -q '^libmorvane' && fail "tamsel links the SDK or the bridge; it must only load the bridge at run time"

# Exports: defined global or weak symbols of the dynamic symbol table, of
# the given types (FUNC, OBJECT).
exports() {
  readelf --dyn-syms --wide "$1" |
    awk -v types="$2" '($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" && index(types, $4) { print $8 }' |
    sed 's/@.*//' | c++filt | sort -u
}
# The SDK's version script hides everything it does not list.
expected_sdk=$(grep -o '"[^"]*([^"]*"' "$source/sdk/src/libmorvane.map" | tr -d '"' | sort -u)
actual_sdk=$(exports "$prefix/lib/libmorvane.so" FUNC,OBJECT)
if [[ $expected_sdk != "$actual_sdk" ]]; then
  fail "libmorvane.so exports differ from sdk/src/libmorvane.map (< map, > library):"
  diff <(echo "$expected_sdk") <(echo "$actual_sdk") >&2 || true
fi
# The bridge is built with hidden visibility; its functions are the ones its
# header marks for export. (Objects are left out: the typeinfo of standard
# library templates it instantiates keeps default visibility.)
expected_bridge=$(grep -h '^MORVANE_BRIDGE_EXPORT ' "$source"/bridge/include/*/*.h |
  grep -o '^[^(]*' | sed 's/.*[ *]//' | sort -u)
actual_bridge=$(exports "$prefix/lib/libmorvane_bridge.so" FUNC)
if [[ $expected_bridge != "$actual_bridge" ]]; then
  fail "libmorvane_bridge.so exports differ from its header (< header, > library):"
  diff <(echo "$expected_bridge") <(echo "$actual_bridge") >&2 || true
fi
[[ -n $expected_sdk && -n $expected_bridge ]] || fail "no expected exports found"

if ((failures)); then exit 1; fi
echo "install layout: $(find "$prefix" -type f | wc -l) files, run paths and exports as expected"
