#!/usr/bin/env bash
# The page's unit tests (Vitest, fake-indexeddb), its lint (with the layer and import-circle checks)
# and its formatting.
set -euo pipefail
cd "$(dirname "$0")/../.."
npx eslint --max-warnings=0 .
npx prettier --check .
npx vitest run
