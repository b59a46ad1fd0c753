#!/usr/bin/env bash
# The page's unit tests (Vitest, fake-indexeddb) and its lint.
set -euo pipefail
cd "$(dirname "$0")/../.."
npx eslint --max-warnings=0 .
npx vitest run
