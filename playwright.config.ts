import { defineConfig } from '@playwright/test'
import { chromiumArgs, testChromiumPath } from './tests/shared/chromium.mjs'
import { configuredPorts, portIn } from './tests/shared/ports.mjs'

// Browser tests run against the built page (build/page) served by `vite preview`, in Debian's
// chromium (its headless shell); no browser is ever downloaded. Each run picks its own port so
// that several runs (and `make run-browser`) can live side by side; TAVO_TEST_PORTS confines it
// to a range.
const port = Number(process.env.TAVO_PAGE_PORT || portIn(configuredPorts() ?? [8790, 8989]))
process.env.TAVO_PAGE_PORT = String(port)

export default defineConfig({
  testDir: 'tests/browser',
  testMatch: '**/*.e2e.ts',
  fullyParallel: false,
  workers: 1,
  forbidOnly: !!process.env.CI,
  // No retries, in CI either: a test that passes only on its second try hides a race.
  retries: 0,
  // Generous: the suite shares two cores with the native builds and a sync service.
  timeout: 90_000,
  expect: { timeout: 10_000 },
  reporter: [['list']],
  outputDir: process.env.TAVO_TEST_RESULTS || 'build/test-results',
  use: {
    baseURL: `http://127.0.0.1:${port}/`,
    // A failed test keeps its trace: every action with the page's DOM before and after it, and
    // one screenshot at the end. The trace takes no screencast, which would cost a quarter of the
    // tier's time on two cores.
    trace: { mode: 'retain-on-failure', screenshots: false, sources: false },
    screenshot: 'only-on-failure',
    launchOptions: { executablePath: testChromiumPath, args: chromiumArgs },
  },
  webServer: {
    command: `npx vite preview --host 127.0.0.1 --port ${port} --strictPort --outDir ${process.env.TAVO_PAGE_DIR || 'build/page'}`,
    url: `http://127.0.0.1:${port}/`,
    reuseExistingServer: false,
    timeout: 30_000,
  },
})
