#!/usr/bin/env bash
# The local data core with 10,000 tasks: view rules, backup text and merge import in Node
# (fake-indexeddb), then the database work in chromium's own IndexedDB.
set -euo pipefail
cd "$(dirname "$0")/.."
timeout 300 npx vite-node bench/core-bench.ts
timeout 300 npx vite-node bench/core-browser.ts
