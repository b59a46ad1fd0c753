#!/usr/bin/env bash
# The page's unit tests (Vitest, fake-indexeddb), its lint (with the layer and import-circle checks),
# its formatting, and the type check of the page and of the tests, benchmarks and configs (vue-tsc,
# which Vitest and Vite leave out: they strip types without checking them).
set -euo pipefail
cd "$(dirname "$0")/../.."
npx eslint --max-warnings=0 .
npx prettier --check .
npx vue-tsc --noEmit -p tsconfig.app.json
npx vue-tsc --noEmit -p tsconfig.node.json
npx vitest run
