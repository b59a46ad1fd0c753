// How every test and benchmark starts Debian's chromium: headless, no sandbox (the tests run as
// root in CI), and none of the browser's own background traffic, so that only the page talks.
import { existsSync } from 'node:fs'

/** The whole browser: for installing the served page, the benchmarks and the screenshots. */
export const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium'

/**
 * The page's browser tests: the headless shell, the same engine without the browser around it,
 * which does about a third less work per test; the whole browser where the shell is missing.
 */
export const testChromiumPath =
  process.env.CHROMIUM_PATH ||
  (existsSync('/usr/bin/chromium-headless-shell')
    ? '/usr/bin/chromium-headless-shell'
    : chromiumPath)

export const chromiumArgs = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]
