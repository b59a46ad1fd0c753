#!/usr/bin/env bash
# The main screen with 10,000 tasks in chromium: first drawn list, and input-to-screen times.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f "${TAVO_PAGE_DIR:-build/page}/index.html" ] || npm run --silent build:fast
timeout 600 npx vite-node bench/ui-bench.ts
