import { clearSessionToken, insideShell, readSessionToken, storeSessionToken } from '../core/host'

/**
 * Where the sign-in token lives. Inside the shell it is kept in the desktop's protected
 * credential store (through the host's token commands); in a browser in the page's own
 * `localStorage`, which only this origin's scripts can read, and the page's policy runs no
 * scripts but its own. Never in a cookie: the service takes the token as a bearer header from any
 * client, and a cookie would go with every request to the site, asking for forgery defences.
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

/** The page storage key of the credential slot in a browser. */
export const SIGN_IN_STORAGE_KEY = 'tavo-sign-in'

/**
 * The credential slot in a browser's page storage. Not in the database: its tables go into
 * backup files and the local wipe, and the sign-in belongs to neither. A read that fails rejects,
 * so the client never writes over a slot it could not read.
 */
export class PageStorageTokenStore implements TokenStore {
  constructor(
    private readonly storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>,
    private readonly key: string = SIGN_IN_STORAGE_KEY,
  ) {}

  async read(): Promise<string | null> {
    const text = this.storage.getItem(this.key)
    return text === null || text === '' ? null : text
  }

  async store(token: string): Promise<void> {
    this.storage.setItem(this.key, token)
  }

  async clear(): Promise<void> {
    this.storage.removeItem(this.key)
  }
}

/** The page's `localStorage`, or undefined where the browser refuses the page any (some
 * private or locked-down windows throw on access). */
export function pageStorage(): Storage | undefined {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? undefined
  } catch {
    // Refused: nothing stored there can be read or overwritten, so memory is as safe.
    return undefined
  }
}

let pageTokens: TokenStore | undefined

function makePageTokens(): TokenStore {
  if (insideShell) return new HostTokenStore()
  const storage = pageStorage()
  if (storage) return new PageStorageTokenStore(storage)
  console.warn('[tavo] the browser gives this page no storage: the sign-in lasts until it closes')
  return new MemoryTokenStore()
}

/**
 * The page's token store: the credential store inside the shell, the page's storage in a
 * browser, memory for the page's life where the browser gives it none.
 */
export function defaultTokenStore(): TokenStore {
  pageTokens ??= makePageTokens()
  return pageTokens
}
