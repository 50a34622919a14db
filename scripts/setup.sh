#!/usr/bin/env bash
# Installs what building, testing and packaging need on a fresh Debian-like
# machine: the Debian packages below, when any is missing. Does nothing when
# all are present, so every build command may call it. One list for the
# README's commands and for continuous integration.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev   # toolchains, sanitizer runtimes
  googletest libgtest-dev                          # unit and end-to-end tests
  libvterm-dev                                     # the terminal screen model
  tmux socat python3                               # end-to-end tests and benchmarks
  man-db groff-base dpkg-dev                       # man pages and the Debian package
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
