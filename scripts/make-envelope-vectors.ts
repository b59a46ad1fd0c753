// Writes tests/vectors/envelopes.json: envelopes made with a fixed key and fixed nonces, and
// what each side must do with them. Run with `npx vite-node scripts/make-envelope-vectors.ts`.
import { writeFileSync } from 'node:fs'
import {
  deriveKeys,
  fromBase64Url,
  fromHex,
  sealRecord,
  sealSetting,
  toBase64Url,
  toHex,
  type Envelope,
} from '../sync/envelope'

const accountKey = fromHex('000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f')
const otherKey = fromHex('f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff')
const keys = deriveKeys(accountKey)
const other = deriveKeys(otherKey)
const nonce = (n: number) => new Uint8Array(24).fill(n)

const todo = {
  id: '3b0f6a52-1c7e-4d0a-9f6b-2f3d1e0c9a11',
  title: '给妈妈打电话',
  notes: '周日下午，问问体检结果',
  completed: false,
  categoryId: '8d2e7f10-4b3c-4a5e-8f9d-1e2c3b4a5d6e',
  priority: 'high',
  dueDate: '2027-01-10',
  createdAt: 1767400000000,
  updatedAt: 1767430000000,
  completedAt: null,
  order: 3,
  deletedAt: null,
  version: 2,
}
const older = { ...todo, title: '给妈妈打电话（旧）', updatedAt: 1767410000000, version: 1 }
const category = {
  id: '8d2e7f10-4b3c-4a5e-8f9d-1e2c3b4a5d6e',
  name: '家人',
  color: 'peach',
  order: 0,
  createdAt: 1767300000000,
  updatedAt: 1767300000000,
  deletedAt: null,
  version: 1,
}
const good = sealRecord(keys, 'todo', todo, nonce(1))
const flip = (sealed: string, at: number) => {
  const bytes = fromBase64Url(sealed)!
  bytes[at] ^= 0x01
  return toBase64Url(bytes)
}
const cut = (sealed: string, by: number) => toBase64Url(fromBase64Url(sealed)!.subarray(0, -by))
const changed = (patch: Partial<Envelope>): Envelope => ({ ...good, ...patch })

// page: "open" (opens to `plaintext`), "refuse" (with `problem`), "stale" (opens, but is older
// than `after` and so never replaces it). service: "applied", "conflict" (pushed after
// `after`), or the code it rejects the record with, checked by shape alone.
const cases = [
  {
    name: 'good',
    entity: 'todo',
    envelope: good,
    plaintext: todo,
    page: 'open',
    service: 'applied',
  },
  {
    name: 'good category',
    entity: 'category',
    envelope: sealRecord(keys, 'category', category, nonce(2)),
    plaintext: category,
    page: 'open',
    service: 'applied',
  },
  {
    name: 'id changed',
    entity: 'todo',
    envelope: changed({ id: 'aaaaaaaa-1c7e-4d0a-9f6b-2f3d1e0c9a11' }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'version changed',
    entity: 'todo',
    envelope: changed({ version: 3 }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'updatedAt changed',
    entity: 'todo',
    envelope: changed({ updatedAt: 1767430000001 }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'deletedAt changed',
    entity: 'todo',
    envelope: changed({ deletedAt: 1767430000000 }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'format changed',
    entity: 'todo',
    envelope: changed({ format: 2 }),
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_ENVELOPE',
  },
  {
    name: 'entity changed (a task sealed, sent as a category)',
    entity: 'category',
    envelope: good,
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'sealed text of another record',
    entity: 'todo',
    envelope: changed({
      sealed: sealRecord(
        keys,
        'todo',
        { ...todo, id: 'bbbbbbbb-1c7e-4d0a-9f6b-2f3d1e0c9a11' },
        nonce(3),
      ).sealed,
    }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'sealed text flipped in the ciphertext',
    entity: 'todo',
    envelope: changed({ sealed: flip(good.sealed, 40) }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'sealed text flipped in the nonce',
    entity: 'todo',
    envelope: changed({ sealed: flip(good.sealed, 0) }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'sealed text cut by a few bytes',
    entity: 'todo',
    envelope: changed({ sealed: cut(good.sealed, 5) }),
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_ENVELOPE',
  },
  {
    name: 'sealed text cut by a whole step',
    entity: 'todo',
    envelope: changed({ sealed: cut(good.sealed, 256) }),
    page: 'refuse',
    problem: 'tampered',
    service: 'applied',
  },
  {
    name: 'sealed text not base64url',
    entity: 'todo',
    envelope: changed({ sealed: good.sealed.slice(0, -4) + '+/==' }),
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_ENVELOPE',
  },
  {
    name: 'empty sealed text',
    entity: 'todo',
    envelope: changed({ sealed: '' }),
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_ENVELOPE',
  },
  {
    name: 'wrong key id',
    entity: 'todo',
    envelope: sealRecord(other, 'todo', todo, nonce(4)),
    page: 'refuse',
    problem: 'wrongKey',
    service: 'WRONG_KEY',
  },
  {
    name: 'key id not hexadecimal',
    entity: 'todo',
    envelope: changed({ keyId: 'ZZZZZZZZZZZZZZZZ' }),
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_ENVELOPE',
  },
  {
    name: 'an extra clear member',
    entity: 'todo',
    envelope: { ...good, title: 'visible' },
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_ENVELOPE',
  },
  {
    name: 'a clear member missing',
    entity: 'todo',
    envelope: (({ deletedAt: _d, ...rest }) => rest)(good),
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_ENVELOPE',
  },
  {
    name: 'version not an integer',
    entity: 'todo',
    envelope: changed({ version: 1.5 }),
    page: 'refuse',
    problem: 'shape',
    service: 'INVALID_VERSION',
  },
  {
    name: 'replayed older version',
    entity: 'todo',
    envelope: sealRecord(keys, 'todo', older, nonce(5)),
    plaintext: older,
    after: good,
    page: 'stale',
    service: 'conflict',
  },
]

const setting = {
  name: 'sortMode',
  value: 'due',
  sealed: sealSetting(keys, 'sortMode', 'due', nonce(6)),
}

const doc = {
  about:
    'Envelopes of an encrypted account (docs/api.md, "End-to-end encryption"). `accountKey` (hex) derives `keyId`; each case says what the page does when it meets the envelope (`page`: "open" gives `plaintext`; "refuse" with `problem`; "stale": it opens but is older than `after`, so it never replaces it) and what the service does when it is pushed to an account whose key id is `keyId` (`service`: "applied"; "conflict" when pushed after `after`; otherwise the code it rejects it with, by shape alone). `oversize` is built by each side: an envelope whose `sealed` is `sealedChars` characters of "A", rejected as too large. Made by scripts/make-envelope-vectors.ts.',
  accountKey: toHex(accountKey),
  keyId: keys.keyId,
  cases,
  setting,
  oversize: { sealedChars: 1400000, service: 'RECORD_TOO_LARGE', page: 'refuse' },
}
writeFileSync(
  new URL('../tests/vectors/envelopes.json', import.meta.url),
  JSON.stringify(doc, null, 2) + '\n',
)
console.log(`${cases.length} cases, key id ${keys.keyId}`)
