import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  define: {
    'import.meta.env.VITE_TAVO_SYNC_URL': JSON.stringify(
      process.env.TAVO_SYNC_URL || 'http://127.0.0.1:8787/api',
    ),
    'import.meta.env.VITE_TAVO_BUILD': JSON.stringify('test'),
    'import.meta.env.VITE_TAVO_VERSION': JSON.stringify('test'),
  },
  test: {
    include: [
      'core/**/*.test.ts',
      'sync/**/*.test.ts',
      'ui/**/*.test.ts',
      'shell/tests/page-scripts/*.test.ts',
    ],
    // Tests against a running sync service have their own config and tier.
    exclude: ['**/*.integration.test.ts', '**/node_modules/**'],
    environment: 'node',
    setupFiles: ['fake-indexeddb/auto'],
    restoreMocks: true,
  },
})
