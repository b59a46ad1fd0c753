import { createHash } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { VitePWA } from 'vite-plugin-pwa'
import { readFileSync } from 'node:fs'
import { ICON_TILE, INSTALL_ICONS } from './assets/install-icons.mjs'
import { DARK, LIGHT } from './ui/palette'
import { SCREENSHOTS } from './assets/screenshots.mjs'
import { SHARE_ACTION, SHORTCUT_NEW, SHORTCUT_TODAY } from './ui/launch'

const SHORTCUT_ICONS = [{ src: 'icon-192.png', sizes: '192x192', type: 'image/png' }]

// The sync service address is compiled into the page; TAVO_SYNC_URL overrides it at build time.
const syncUrl = process.env.TAVO_SYNC_URL || 'http://127.0.0.1:8787/api'
const build = process.env.TAVO_BUILD || new Date().toISOString()
// The release version is written once, in package.json; the native programs read it there too.
const version = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version

/** Where a server that sends the policy as a header finds it (the desktop app embeds it). */
export const POLICY_FILE = 'content-security-policy.txt'

/**
 * The page's Content-Security-Policy: only the page's own scripts run (the inline start-up script
 * by its hash), nothing is framed or posted, and connections go to https services and to this
 * machine, where the address field lets the user point the page at run time (a policy cannot
 * widen once the page has loaded; the page narrows it to its service once signed in). Styles
 * allow inline ones: Vue writes style attributes for bindings and static markup.
 */
export function pagePolicy(scriptHashes: string[], serviceAddress: string): string[] {
  let service = ''
  try {
    service = new URL(serviceAddress).origin
  } catch {
    // An address that is no URL cannot be connected to anyway.
  }
  return [
    "default-src 'none'",
    // WebAssembly for Argon2id (the passphrase of an encrypted account); no eval of scripts.
    ["script-src 'self' 'wasm-unsafe-eval'", ...scriptHashes.map((h) => `'sha256-${h}'`)].join(' '),
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "font-src 'self' data:",
    `connect-src 'self'${service ? ` ${service}` : ''} https: http://127.0.0.1:* http://localhost:*`,
    "manifest-src 'self'",
    "worker-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
  ]
}

/** Writes the policy into index.html as a meta element, and as a header line beside it. */
function contentSecurityPolicy(): Plugin {
  let header = ''
  return {
    name: 'tavo-content-security-policy',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const hashes = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) =>
          createHash('sha256').update(m[1]!, 'utf8').digest('base64'),
        )
        const policy = pagePolicy(hashes, syncUrl)
        // frame-ancestors works only as a header.
        header = [...policy, "frame-ancestors 'none'"].join('; ')
        const meta = `<meta http-equiv="Content-Security-Policy" content="${policy.join('; ')}" />`
        const charset = /<meta charset="UTF-8" \/>/
        if (!charset.test(html)) throw new Error('index.html: no charset element to follow')
        return html.replace(charset, (found) => `${found}\n    ${meta}`)
      },
    },
    writeBundle(options) {
      if (!header) throw new Error('the Content-Security-Policy was not computed')
      writeFileSync(join(options.dir ?? 'build/page', POLICY_FILE), `${header}\n`)
    },
  }
}

/**
 * The manifest a browser installs Tavo from, and the service worker that keeps the build for use
 * without network. Addresses are relative, so the page works at the root of any origin. The
 * worker waits when a new build arrives: the page offers a reload (ui/updates.ts) and only then
 * lets it take over, so a running page never gets files of another build.
 */
function installable() {
  return VitePWA({
    registerType: 'prompt',
    injectRegister: false,
    manifestFilename: 'manifest.webmanifest',
    includeAssets: ['icon.svg'],
    manifest: {
      id: './',
      name: 'Tavo',
      short_name: 'Tavo',
      description: '一个轻松、无负担的轻量 Todo 应用。',
      lang: 'zh-CN',
      start_url: './',
      scope: './',
      display: 'standalone',
      // The icon's cream tile and the page's background (the theme's cream-100 and cream-50).
      theme_color: ICON_TILE,
      background_color: LIGHT.cream[50],
      // The dark appearance's bar and splash: a member browsers read where they support it,
      // which the plugin's types do not know yet.
      ...({
        user_preferences: {
          color_scheme_dark: { theme_color: DARK.cream[100], background_color: DARK.cream[50] },
        },
      } as object),
      icons: INSTALL_ICONS.map(({ name, size, purpose }) => ({
        src: name,
        sizes: `${size}x${size}`,
        type: 'image/png',
        purpose,
      })),
      // Read once at start by ui/launch.ts.
      shortcuts: [
        { name: '新建任务', short_name: '新建', url: SHORTCUT_NEW, icons: SHORTCUT_ICONS },
        { name: '今天', url: SHORTCUT_TODAY, icons: SHORTCUT_ICONS },
      ],
      share_target: {
        action: SHARE_ACTION,
        method: 'GET',
        enctype: 'application/x-www-form-urlencoded',
        params: { title: 'title', text: 'text', url: 'url' },
      },
      screenshots: SCREENSHOTS.map(({ name, width, height, formFactor, label }) => ({
        src: name,
        sizes: `${width}x${height}`,
        type: 'image/png',
        form_factor: formFactor,
        label,
      })),
    },
    workbox: {
      globPatterns: ['**/*.{js,css,html}'],
      navigateFallback: 'index.html',
      // The API is the service's, never the worker's: no route of the worker matches it, so
      // its requests go to the network untouched.
      navigateFallbackDenylist: [/^\/api(?:\/|$)/],
      cleanupOutdatedCaches: true,
      clientsClaim: false,
      skipWaiting: false,
      inlineWorkboxRuntime: true,
      sourcemap: false,
      disableDevLogs: true,
    },
  })
}

export default defineConfig({
  plugins: [vue(), contentSecurityPolicy(), installable()],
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
    rollupOptions: {
      output: {
        // Hashes of letters and digits only: the service takes "name-hash.ext" with no dash in
        // the hash as a file that never changes.
        hashCharacters: 'base36',
        // "name-hash.js", the form the service answers as never changing (a component's chunk
        // would otherwise be named "X.vue_vue_type_script_setup_true_lang-hash.js").
        chunkFileNames: (chunk) =>
          `assets/${chunk.name.replace(/[^A-Za-z0-9].*$/, '') || 'chunk'}-[hash].js`,
      },
    },
  },
  server: { host: '127.0.0.1', port: 8780, strictPort: true },
  preview: { host: '127.0.0.1', port: 8780, strictPort: true },
})
