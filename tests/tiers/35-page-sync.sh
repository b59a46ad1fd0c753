#!/usr/bin/env bash
# The page's sync against the real service: each test file starts its own tavo-sync on a free
# loopback port with a temporary SQLite file in development mode.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${TAVO_SYNC_BIN:-build/bin/tavo-sync}"
if [ ! -x "$bin" ]; then
  echo "35-page-sync: $bin is missing; build the service first (make build)" >&2
  exit 1
fi
export TAVO_SYNC_BIN="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
timeout 900 npx vitest run --config vitest.integration.config.ts
