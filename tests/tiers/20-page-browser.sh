#!/usr/bin/env bash
# The page in a real browser: Playwright driving Debian's chromium against build/page.
set -euo pipefail
cd "$(dirname "$0")/../.."
npx playwright test
