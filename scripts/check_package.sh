#!/usr/bin/env bash
# Builds the release preset, installs it into a scratch prefix, builds the
# Debian package with CPack, checks the package's contents and control
# fields, unpacks it into a scratch root and runs the programs from there.
# Exits non-zero on the first mismatch.
#
#   scripts/check_package.sh            build directory build/release
#   BUILD_DIR=/tmp/b scripts/check_package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/release}
jobs=${JOBS:-2}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step() { printf '\n==== %s\n' "$*"; }
fail() { printf 'check_package: %s\n' "$*" >&2; exit 1; }
# expect <what> <expected> <actual>
expect() {
  [[ "$2" == "$3" ]] && return 0
  printf 'check_package: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
  exit 1
}

for tool in cmake cpack dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

version=$(sed -n 's/^project(harnex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || fail "no project version in CMakeLists.txt"

step "release build in $build"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"

step "cmake --install into a scratch prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . -type f | sort | tr '\n' ' ')
expect "installed files" \
  "./bin/harnex ./bin/harnex-mcp ./bin/sentrel ./share/man/man1/harnex-mcp.1 ./share/man/man1/harnex.1 ./share/man/man1/sentrel.1 " \
  "$installed"

step "cpack"
cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null
debs=("$scratch"/package/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "expected exactly one .deb"
deb=${debs[0]}
arch=$(dpkg-deb -f "$deb" Architecture)
expect "package file name" "harnex_${version}_${arch}.deb" "$(basename "$deb")"

step "package fields"
expect "Package" "harnex" "$(dpkg-deb -f "$deb" Package)"
expect "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
expect "Section" "utils" "$(dpkg-deb -f "$deb" Section)"
[[ -n "$(dpkg-deb -f "$deb" Maintainer)" ]] || fail "no Maintainer"
[[ -n "$(dpkg-deb -f "$deb" Description)" ]] || fail "no Description"
# Release builds carry the C++ runtime inside the programs: the C library
# is their only shared library, and the only dependency.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* ]] || fail "Depends lacks libc6: $depends"
[[ "$depends" != *libstdc++6* && "$depends" != *libgcc* ]] ||
  fail "Depends names the C++ runtime, which the programs carry: $depends"
echo "Depends: $depends"

step "package contents"
# Regular files only (directories end in "/"), as "mode path".
files=$(dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ { print $1, $6 }' | sort | tr '\n' ' ')
expect "package files" \
  "-rw-r--r-- ./usr/share/man/man1/harnex-mcp.1 -rw-r--r-- ./usr/share/man/man1/harnex.1 -rw-r--r-- ./usr/share/man/man1/sentrel.1 -rwxr-xr-x ./usr/bin/harnex -rwxr-xr-x ./usr/bin/harnex-mcp -rwxr-xr-x ./usr/bin/sentrel " \
  "$files"

step "programs run from the unpacked package"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
# Run outside any harnex session: the recursion guard would refuse --plan-json.
run() { env -u BRELLIX_ACTIVE -u BRELLIX_SESSION_ID -u BRELLIX_AGENT_SOCKET "$@"; }
if command -v readelf >/dev/null; then
  for program in harnex sentrel; do
    needed=$(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
             grep -v '^ld-' | tr '\n' ' ')
    expect "$program: shared libraries" "libc.so.6 " "$needed"
  done
fi
expect "harnex --version" "harnex $version" "$(run "$root/usr/bin/harnex" --version)"
expect "sentrel --version" "sentrel $version" "$(run "$root/usr/bin/sentrel" --version)"
expect "harnex-mcp --version" "harnex-mcp $version" "$(run "$root/usr/bin/harnex-mcp" --version)"
# harnex-mcp finds the harnex beside it and serves on standard input.
expect "harnex-mcp initialize and a hidden terminal" \
  '"protocolVersion":"2025-11-25" "session":"t1"' \
  "$({ printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}' \
       '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"terminal_start","arguments":{"argv":["/bin/true"]}}}'
       sleep 2; } \
     | run env PATH=/nonexistent "$root/usr/bin/harnex-mcp" | grep -o '"protocolVersion":"[^"]*"\|"session":"t1"' | tr '\n' ' ' | sed 's/ $//')"
expect "harnex --plan-json -- ls" \
  '{"component":"harnex","launchMode":"explicit-command","requestedBackend":"host-pty","runtimeBackend":"posix-pty","targetKind":"command","argumentCount":1,"captureScope":"future-harnex-session","requiresHarnexLaunch":true,"capturesExistingProcesses":false,"launchAvailability":"ready","launchBlocker":null,"remoteControlEnabled":false,"forwardingOnlyLocalTerminal":true,"lifecyclePhase":"prepared"}' \
  "$(run "$root/usr/bin/harnex" --plan-json -- ls)"
expect "sentrel --runtime-smoke-json" \
  '{"component":"sentrel","endpointKind":"in-memory-test","registered":true,"attached":true,"revoked":true,"sessionCount":1,"registryVersion":4,"auditEvents":5,"cloudVisible":false}' \
  "$(run "$root/usr/bin/sentrel" --runtime-smoke-json)"
if command -v man >/dev/null; then
  for page in harnex sentrel harnex-mcp; do
    out=$(MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1" 2>&1 >/dev/null)
    expect "man -l $page.1 warnings" "" "$out"
  done
fi

step "package checked: $(basename "$deb")"
