import { defineConfig } from 'vitest/config'

// Tests against the real sync service (build/bin/tavo-sync); each file starts its own instances.
export default defineConfig({
  define: {
    'import.meta.env.VITE_TAVO_SYNC_URL': JSON.stringify(
      process.env.TAVO_SYNC_URL || 'http://127.0.0.1:8787/api',
    ),
    'import.meta.env.VITE_TAVO_BUILD': JSON.stringify('test'),
    'import.meta.env.VITE_TAVO_VERSION': JSON.stringify('test'),
  },
  test: {
    // TAVO_SYNC_BENCH selects the benchmark runs (bench/50-sync.sh, bench/55-e2e.sh, each
    // naming its own files) instead of the tests.
    include: process.env.TAVO_SYNC_BENCH ? ['bench/*.run.ts'] : ['sync/**/*.integration.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 30_000,
    // Two cores are shared with the service processes; one file at a time.
    fileParallelism: false,
    onConsoleLog(log) {
      // Pinia's note about the global active instance: each device passes its own on purpose.
      if (log.includes('Pinia instance not found in context')) return false
    },
  },
})
