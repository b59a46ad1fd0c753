import { clearSessionToken, insideShell, readSessionToken, storeSessionToken } from '../core/host'

/**
 * Where the sign-in token lives. Inside the shell it is kept in the desktop's protected
 * credential store (through the host's token commands); in a plain browser only in memory, for the
 * page's life, since no ordinary page storage is safe enough for it.
 */
export interface TokenStore {
  /** The stored token, or null when there is none. */
  read(): Promise<string | null>
  store(token: string): Promise<void>
  clear(): Promise<void>
}

export class MemoryTokenStore implements TokenStore {
  private token: string | null = null

  async read(): Promise<string | null> {
    return this.token
  }

  async store(token: string): Promise<void> {
    this.token = token
  }

  async clear(): Promise<void> {
    this.token = null
  }
}

export class HostTokenStore implements TokenStore {
  read(): Promise<string | null> {
    return readSessionToken()
  }

  store(token: string): Promise<void> {
    return storeSessionToken(token)
  }

  clear(): Promise<void> {
    return clearSessionToken()
  }
}

let pageTokens: TokenStore | undefined

/** The page's token store: the credential store inside the shell, memory in a browser. */
export function defaultTokenStore(): TokenStore {
  pageTokens ??= insideShell ? new HostTokenStore() : new MemoryTokenStore()
  return pageTokens
}
