// What the browser benchmarks share: Debian's chromium, headless, and a built page served on a
// free loopback port.
import { chromium } from 'playwright-core'
import { chromiumArgs, chromiumPath } from '../tests/shared/chromium.mjs'
import { preview } from 'vite'

export function launchChromium() {
  return chromium.launch({ executablePath: chromiumPath, args: chromiumArgs })
}

/** Serves the page built into `outDir` (relative to `root`) on a loopback port near `portBase`. */
export function servePage(outDir: string, portBase = 9400, root = '.') {
  return preview({
    configFile: false,
    logLevel: 'warn',
    root,
    build: { outDir },
    preview: {
      host: '127.0.0.1',
      port: portBase + Math.floor(Math.random() * 400),
      strictPort: false,
    },
  })
}
