// How the page was opened from outside: a home-screen shortcut (新建任务, 今天) or text shared into
// the installed app (the manifest's share target). Read once at start; the address then goes
// back to the page's own, so a reload does not do it again.
import { NOTES_MAX_LENGTH, TITLE_MAX_LENGTH } from '../core/records'
import { cutText } from '../core/rules'

/** The manifest's addresses, relative to the page. */
export const SHORTCUT_NEW = './?shortcut=new'
export const SHORTCUT_TODAY = './?shortcut=today'
export const SHARE_ACTION = './share'

export type Launch =
  { kind: 'compose'; title: string; notes: string } | { kind: 'today' } | { kind: 'none' }

/**
 * Shared text as the composer takes it: the first of title, text and link that is not blank
 * becomes the title, the rest the notes, one to a line; each cut to its field's length.
 */
export function sharedDraft(params: URLSearchParams): { title: string; notes: string } {
  const parts = ['title', 'text', 'url']
    .map((name) => (params.get(name) ?? '').trim())
    .filter((part) => part !== '')
  // Shared text often repeats the link it carries; it is kept once.
  const unique = parts.filter((part, at) => parts.indexOf(part) === at)
  const [first = '', ...rest] = unique
  const title = first.split('\n')[0]!.trim()
  const moreOfFirst = first.slice(first.indexOf('\n') + 1).trim()
  const notes = [first.includes('\n') ? moreOfFirst : '', ...rest].filter(Boolean).join('\n')
  return { title: cutText(title, TITLE_MAX_LENGTH), notes: cutText(notes, NOTES_MAX_LENGTH) }
}

export function readLaunch(url: URL): Launch {
  if (url.pathname.endsWith('/share')) return { kind: 'compose', ...sharedDraft(url.searchParams) }
  const shortcut = url.searchParams.get('shortcut')
  if (shortcut === 'new') return { kind: 'compose', title: '', notes: '' }
  if (shortcut === 'today') return { kind: 'today' }
  return { kind: 'none' }
}

/** The page's own address for a launch address: the same folder, no query. */
export function pageAddress(url: URL): string {
  const page = new URL('./', url)
  page.hash = url.hash
  return page.href
}
