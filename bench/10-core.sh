#!/usr/bin/env bash
# The local data core: view rules, backup text and merge import with 10,000 tasks.
set -euo pipefail
cd "$(dirname "$0")/.."
exec timeout 300 npx vite-node bench/core-bench.ts
