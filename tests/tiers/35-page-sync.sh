#!/usr/bin/env bash
# The page's sync against the real service: each test file starts its own tavo-sync on a free
# loopback port with a temporary SQLite file in development mode (TAVO_SYNC_BIN overrides the
# binary; TAVO_SYNC_SEEDS="7 8" replays convergence seeds).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${TAVO_SYNC_BIN:-build/bin/tavo-sync}"
[ -x "$bin" ] || { echo "35-page-sync: $bin is missing; build the service first (make build)" >&2; exit 1; }
TAVO_SYNC_BIN="$(realpath "$bin")" timeout 900 npx vitest run --config vitest.integration.config.ts
