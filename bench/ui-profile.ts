// Where the time to the first drawn list goes, with 10,000 tasks in chromium: a CPU profile of
// page loads (an unminified build, so functions keep their names), summed by function and by
// module, beside the page's own timeline. A tool for finding what to speed up; it prints no goal.
//   npx vite-node bench/ui-profile.ts
import { launchChromium } from './browser'
import { build, preview } from 'vite'
import { firstList, markFirstRow, seed } from './ui-common'

const RUNS = 5
const outDir = 'build/profile-page'
// vite-node runs this file in development mode; the page must be the production one.
process.env.NODE_ENV = 'production'
await build({
  mode: 'production',
  logLevel: 'warn',
  build: { outDir, emptyOutDir: true, minify: false },
})
const server = await preview({
  logLevel: 'warn',
  build: { outDir },
  preview: { host: '127.0.0.1', port: 9800 + Math.floor(Math.random() * 150), strictPort: false },
})

interface ProfileNode {
  id: number
  callFrame: { functionName: string; url: string; lineNumber: number }
  hitCount?: number
}

const browser = await launchChromium()
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } })
  await page.addInitScript(markFirstRow)
  const app = server.resolvedUrls!.local[0]!
  await page.goto(app)
  await page.getByPlaceholder('添加一件小事…').waitFor()
  await seed(page)
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Profiler.enable')
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 })

  const byFunction = new Map<string, number>()
  const byModule = new Map<string, number>()
  const timelines: Record<string, number>[] = []
  for (let run = 0; run < RUNS; run++) {
    await cdp.send('Profiler.start')
    const first = await firstList(page, app)
    const { profile } = (await cdp.send('Profiler.stop')) as {
      profile: { nodes: ProfileNode[]; startTime: number; endTime: number; samples: number[] }
    }
    const perSample = (profile.endTime - profile.startTime) / 1000 / profile.samples.length
    for (const node of profile.nodes) {
      const ms = (node.hitCount ?? 0) * perSample
      if (!ms) continue
      const { functionName, url, lineNumber } = node.callFrame
      const file = url.split('/').pop() || ''
      const module = /node_modules\/(@[^/]+\/[^/]+|[^/]+)/.exec(url)?.[1] ?? (file || functionName)
      const key = `${functionName || '(anonymous)'} ${file}:${lineNumber + 1}`
      byFunction.set(key, (byFunction.get(key) ?? 0) + ms / RUNS)
      byModule.set(module, (byModule.get(module) ?? 0) + ms / RUNS)
    }
    timelines.push(
      await page.evaluate((firstRow) => {
        const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming
        const script = performance
          .getEntriesByType('resource')
          .find((r) => r.name.endsWith('.js')) as PerformanceResourceTiming | undefined
        return {
          'document received': nav.responseEnd,
          'script received': script?.responseEnd ?? 0,
          'DOMContentLoaded end': nav.domContentLoadedEventEnd,
          'first list row drawn': firstRow,
        }
      }, first),
    )
  }
  // The view switch: the same profile around clicks on "全部任务" and "今天" in turn.
  const switchByFunction = new Map<string, number>()
  await page.locator('.animate-pulse').waitFor({ state: 'detached' })
  for (let run = 0; run < RUNS * 2; run++) {
    const name = run % 2 === 0 ? '全部任务' : '今天'
    await cdp.send('Profiler.start')
    await page.getByRole('navigation', { name: '侧栏' }).getByRole('button', { name }).click()
    await page.waitForFunction((n) => document.querySelector('h1')?.textContent?.trim() === n, name)
    await page.waitForTimeout(300)
    const { profile } = (await cdp.send('Profiler.stop')) as {
      profile: { nodes: ProfileNode[]; startTime: number; endTime: number; samples: number[] }
    }
    const perSample = (profile.endTime - profile.startTime) / 1000 / profile.samples.length
    for (const node of profile.nodes) {
      const ms = (node.hitCount ?? 0) * perSample
      if (!ms || node.callFrame.functionName === '(idle)') continue
      const { functionName, url, lineNumber } = node.callFrame
      const key = `${functionName || '(anonymous)'} ${url.split('/').pop() || ''}:${lineNumber + 1}`
      switchByFunction.set(key, (switchByFunction.get(key) ?? 0) + ms / (RUNS * 2))
    }
  }
  const mean = (key: string) => timelines.reduce((sum, t) => sum + (t[key] ?? 0), 0) / RUNS
  console.log(`page timeline, mean of ${RUNS} loads (ms from navigation start):`)
  for (const key of Object.keys(timelines[0]!)) {
    console.log(`  ${key.padEnd(24)} ${mean(key).toFixed(1).padStart(8)}`)
  }
  const top = (map: Map<string, number>, n: number) =>
    [...map.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, n)
      .map(([k, v]) => `  ${v.toFixed(1).padStart(7)} ms  ${k}`)
      .join('\n')
  console.log(`CPU time by module, per load (whole profile, idle included):\n${top(byModule, 14)}`)
  console.log(`CPU self time by function, per load:\n${top(byFunction, 25)}`)
  console.log(
    `CPU self time by function, per view switch (idle left out):\n${top(switchByFunction, 20)}`,
  )
} finally {
  await browser.close()
  await new Promise<void>((resolve) => server.httpServer.close(() => resolve()))
}
