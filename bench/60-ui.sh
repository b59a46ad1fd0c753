#!/usr/bin/env bash
# The main screen with 10,000 tasks in chromium: first drawn list against a bare floor page, and
# input-to-screen times. The page is built into a folder of its own that also holds the floor.
set -euo pipefail
cd "$(dirname "$0")/.."
page_dir=${TAVO_PAGE_DIR:-build/bench-page}
if [ -z "${TAVO_PAGE_DIR:-}" ]; then npx vite build --logLevel warn --outDir "$page_dir" --emptyOutDir; fi
cp bench/floor/floor.html "$page_dir/floor.html"
TAVO_PAGE_DIR=$page_dir timeout 1800 npx vite-node bench/ui-bench.ts
