// Builds the core benchmark page, serves it on a free port and runs it in Debian's chromium, so
// the database figures come from a real IndexedDB. Run by bench/10-core.sh.
import { launchChromium, servePage } from './browser'
import { build } from 'vite'

const outDir = 'build/bench-core'
await build({
  configFile: false,
  logLevel: 'warn',
  root: 'bench/core-page',
  build: { outDir: '../../' + outDir, emptyOutDir: true, target: 'es2022' },
})
const server = await servePage('../../' + outDir, 9000, 'bench/core-page')
const browser = await launchChromium()
try {
  const page = await browser.newPage()
  await page.goto(server.resolvedUrls!.local[0]!)
  await page.waitForFunction(() => 'tavoCoreBench' in window)
  const figures = await page.evaluate(() =>
    (window as unknown as { tavoCoreBench: () => Promise<Record<string, number>> }).tavoCoreBench(),
  )
  console.log('in chromium, IndexedDB, 10,000 tasks (best of 3):')
  for (const [label, ms] of Object.entries(figures)) {
    console.log(`  ${label.padEnd(40)} ${ms.toFixed(1)} ms`)
  }
} finally {
  await browser.close()
  await new Promise<void>((resolve) => server.httpServer.close(() => resolve()))
}
