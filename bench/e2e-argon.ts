// Argon2id of an encrypted account's passphrase, as the page runs it (hash-wasm's WebAssembly,
// 64 MiB, 3 passes, 1 lane), in chromium or in the desktop app (TAVO_BENCH_APP=desktop, inside
// bench/55-e2e.sh's X server and D-Bus session). The page's own policy applies: a policy that
// refused WebAssembly would show here as a failure.
import { readFileSync } from 'node:fs'
import { chromiumApp, desktopApp } from './app-driver'
import { ARGON2_PARAMS } from '../sync/keys'

const DESKTOP = process.env.TAVO_BENCH_APP === 'desktop'
const pageDir = process.env.TAVO_PAGE_DIR || 'build/page'
const TRIES = 5
// hash-wasm's own browser build, defining `hashwasm` on the page's global object.
const prelude = readFileSync('node_modules/hash-wasm/dist/argon2.umd.min.js', 'utf8')

const app = DESKTOP ? await desktopApp() : await chromiumApp(pageDir)
try {
  const device = await app.device(prelude)
  const times = await device.run(
    async (p: typeof ARGON2_PARAMS & { tries: number }) => {
      const lib = (
        globalThis as unknown as { hashwasm: { argon2id: (o: object) => Promise<unknown> } }
      ).hashwasm
      const out: number[] = []
      for (let i = 0; i < p.tries; i++) {
        const started = performance.now()
        await lib.argon2id({
          password: 'a bench passphrase',
          salt: new Uint8Array(16).fill(i),
          parallelism: p.lanes,
          iterations: p.passes,
          memorySize: p.memory,
          hashLength: 32,
          outputType: 'binary',
        })
        out.push(performance.now() - started)
      }
      return out
    },
    { ...ARGON2_PARAMS, tries: TRIES },
  )
  const sorted = times.slice().sort((a, b) => a - b)
  console.log(
    `Argon2id (${ARGON2_PARAMS.memory / 1024} MiB, ${ARGON2_PARAMS.passes} passes) in ${app.name}: ` +
      `median ${sorted[Math.floor(TRIES / 2)]!.toFixed(0)} ms, fastest ${sorted[0]!.toFixed(0)} ms ` +
      `of ${TRIES}`,
  )
  await device.close()
} catch (error) {
  console.log(`Argon2id in ${app.name}: failed: ${String(error)}`)
  process.exitCode = 1
} finally {
  await app.close()
}
