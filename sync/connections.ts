// The page's policy lets it connect to any https service and to this machine, since the address
// field may point it anywhere and a loaded page's policy can only be narrowed. Once the page holds
// a sign-in, it narrows its connections to the services that sign-in belongs to, for the rest of
// the page's life: a script that got in could not send the token anywhere else.

let narrowed: ReadonlySet<string> | undefined

function originOf(address: string): string | undefined {
  try {
    const { origin } = new URL(address)
    return origin === 'null' ? undefined : origin
  } catch {
    // Not an address: no origin to let through.
    return undefined
  }
}

/** Lets the page connect only to its own origin and the origins of `addresses`, from now on. */
export function narrowConnections(addresses: readonly string[]): void {
  if (narrowed || typeof document === 'undefined') return
  const origins = new Set(addresses.flatMap((a) => originOf(a) ?? []))
  if (origins.size === 0) return
  const meta = document.createElement('meta')
  meta.httpEquiv = 'Content-Security-Policy'
  meta.content = `connect-src 'self' ${[...origins].join(' ')}`
  document.head.append(meta)
  narrowed = origins
}

/** Whether the page may still connect to `address`. */
export function connectionsAllow(address: string): boolean {
  if (!narrowed) return true
  const origin = originOf(address)
  return origin !== undefined && narrowed.has(origin)
}
