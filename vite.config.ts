import { createHash } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { readFileSync } from 'node:fs'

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
    ["script-src 'self'", ...scriptHashes.map((h) => `'sha256-${h}'`)].join(' '),
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "font-src 'self' data:",
    `connect-src 'self'${service ? ` ${service}` : ''} https: http://127.0.0.1:* http://localhost:*`,
    "manifest-src 'self'",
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

export default defineConfig({
  plugins: [vue(), contentSecurityPolicy()],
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
