import { expect, it } from 'vitest'
import { runConvergence } from '../bench/sync-convergence'

// A few seeds here; the benchmark runs many fresh ones. TAVO_SYNC_SEEDS="7 8" replays given seeds.
const seeds = (process.env.TAVO_SYNC_SEEDS ?? '1 2 3')
  .split(/[\s,]+/)
  .filter(Boolean)
  .map(Number)

it.each(seeds)(
  'devices converge on the service snapshot, with hostile data (seed %i)',
  async (seed) => {
    const result = await runConvergence(seed)
    if (result.failures.length > 0) {
      console.error(`convergence seed ${seed} failed; replay with TAVO_SYNC_SEEDS=${seed}`)
    }
    expect(result.failures).toEqual([])
    expect(result.stuck).toBe(false)
    expect(result.stats.accepted).toBeGreaterThan(0)
  },
)

it('replays a seed exactly: the same requests, replies and final records', async () => {
  const first = await runConvergence(11, { steps: 40 })
  const second = await runConvergence(11, { steps: 40 })
  expect(second.trace).toBe(first.trace)
  expect(second.stats).toEqual(first.stats)
})
