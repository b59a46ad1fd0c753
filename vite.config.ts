import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { readFileSync } from 'node:fs'

// The sync service address is compiled into the page; TAVO_SYNC_URL overrides it at build time.
const syncUrl = process.env.TAVO_SYNC_URL || 'http://127.0.0.1:8787/api'
const build = process.env.TAVO_BUILD || new Date().toISOString()
// The release version is written once, in package.json; the native programs read it there too.
const version = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version

export default defineConfig({
  plugins: [vue()],
  define: {
    'import.meta.env.VITE_TAVO_SYNC_URL': JSON.stringify(syncUrl),
    'import.meta.env.VITE_TAVO_BUILD': JSON.stringify(build),
    'import.meta.env.VITE_TAVO_VERSION': JSON.stringify(version),
  },
  publicDir: 'assets/public',
  build: {
    outDir: 'build/page',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
  },
  server: { host: '127.0.0.1', port: 8780, strictPort: true },
  preview: { host: '127.0.0.1', port: 8780, strictPort: true },
})
