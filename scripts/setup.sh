#!/usr/bin/env bash
# Installs what building, testing and packaging need on a fresh Debian-like
# machine: the Debian packages below, when any is missing, and the MCP SDK
# client that harnex-mcp's end-to-end test runs (npm ci in tests/mcp). Does
# nothing when all are present, so every build command may call it. One list
# for the README's commands and for continuous integration.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev   # toolchains, sanitizer runtimes
  googletest libgtest-dev                          # unit and end-to-end tests
  libvterm-dev                                     # the terminal screen model
  nlohmann-json3-dev                               # harnex-mcp's JSON parser
  tmux socat python3 less vim                      # end-to-end tests and benchmarks
  asciinema procps                                 # plays recordings in their tests; top
  man-db groff-base dpkg-dev                       # man pages and the Debian package
)

# node and npm run the MCP SDK client test; a machine with node from
# elsewhere keeps it.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The MCP TypeScript SDK for the harnex-mcp client test, from the npm
# registry at the versions package-lock.json fixes.
sdk_dir="$(dirname "$0")/../tests/mcp"
if [ ! -f "$sdk_dir/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  echo "setup: npm ci in tests/mcp" >&2
  (cd "$sdk_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
