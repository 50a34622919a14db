#!/usr/bin/env bash
# harnex-mcp's keystroke round trip through the MCP TypeScript SDK client,
# beside tmux send-keys + capture-pane polling (bench/mcp_roundtrip.mjs).
# Skipped when node, tmux or the SDK (tests/mcp: npm ci) is missing.
#
# Usage: bench/mcp_roundtrip.sh [build dir] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-${BENCH_BUILD_DIR:-$here/../build/bench}}"
for tool in node tmux; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done
[ -f "$here/../tests/mcp/node_modules/@modelcontextprotocol/sdk/package.json" ] ||
  { echo "skipped: run npm ci in tests/mcp (scripts/setup.sh does)"; exit 0; }
exec node "$here/mcp_roundtrip.mjs" "$build/harnex_mcp/harnex-mcp" "$build/harnex/harnex" "${2:-300}"
