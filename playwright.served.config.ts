import { defineConfig } from '@playwright/test'
import base from './playwright.config'
import { chromiumArgs, chromiumPath } from './tests/shared/chromium.mjs'

// The page as a browser gets it from a running tavo-sync (tests/tiers/25-page-served.sh starts
// it and names its address): manifest, service worker, offline use and updates, in the whole
// browser, which is what installs a page.
const url = process.env.TAVO_SERVED_URL
if (!url)
  throw new Error('TAVO_SERVED_URL (the served page) is not set: run tests/tiers/25-page-served.sh')

export default defineConfig({
  ...base,
  testDir: 'tests/served',
  webServer: undefined,
  outputDir: process.env.TAVO_TEST_RESULTS || 'build/test-results/page-served',
  use: {
    ...base.use,
    baseURL: url,
    serviceWorkers: 'allow',
    launchOptions: { executablePath: chromiumPath, args: chromiumArgs },
  },
})
