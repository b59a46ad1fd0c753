// Loopback ports for the tests and their harnesses, chosen as tests/shared/ports.py chooses them:
// within TAVO_TEST_PORTS=LOW-HIGH when that is set, so that runs side by side on one machine,
// each given a range of its own, never meet; otherwise servers that can name their own port take
// port 0, and a port the tests choose comes from 20000-32767, below the range the system hands
// out for port 0 and for outgoing connections.
import { createServer } from 'node:net'

export const DEFAULT_RANGE = [20000, 32767]
/** A listen address that lets the server pick; see listenAddress. */
export const ANY = '127.0.0.1:0'

/** The range of TAVO_TEST_PORTS, or null when it is not set. */
export function configuredPorts() {
  const text = (process.env.TAVO_TEST_PORTS ?? '').trim()
  if (text === '') return null
  const found = /^(\d+)-(\d+)$/.exec(text)
  const low = Number(found?.[1])
  const high = Number(found?.[2])
  if (!found || !(low >= 1024 && low <= high && high <= 65535)) {
    throw new Error(
      `TAVO_TEST_PORTS must be LOW-HIGH within 1024-65535 (for example 21000-21999), not "${text}"`,
    )
  }
  return [low, high]
}

/** A port at random within the range, not checked: for settings that must be known at once. */
export function portIn([low, high] = configuredPorts() ?? DEFAULT_RANGE) {
  return low + Math.floor(Math.random() * (high - low + 1))
}

function bindable(port) {
  return new Promise((resolve) => {
    const server = createServer()
    server.once('error', () => resolve(false))
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)))
  })
}

/** A port nobody listens on at this moment, within the configured range, else within `range`. */
export async function freePort(range = DEFAULT_RANGE) {
  const [low, high] = configuredPorts() ?? range
  for (let i = 0; i < 500; i++) {
    const port = portIn([low, high])
    if (await bindable(port)) return port
  }
  throw new Error(`no free loopback port in ${low}-${high}`)
}

/**
 * `address`, with ANY turned into a free port of the configured range when there is one. A
 * server started on a chosen port may still lose it to another process before it binds: callers
 * start it again on a new address when it reports "Address already in use".
 */
export async function listenAddress(address = ANY) {
  if (address !== ANY || configuredPorts() === null) return address
  return `127.0.0.1:${await freePort()}`
}
