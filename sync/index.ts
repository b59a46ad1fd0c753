// The page's cloud account and sync: service client, sign-in, engine, scheduler, conflicts and
// recovery. No components live here; the dialogs in ui/ draw on top of these stores.
//
// What the screens call:
// - App start: `useAccountStore().init()` beside the core loads; then
//   `startAutoSync({ onSynced, onConflicts })`, keeping the returned teardown.
// - AuthDialog: `isValidEmail`/`isValidCode` for the field checks, `requestCode(email)` (returns the
//   development code, if any), `signIn(code)`, then `useSyncStore().migrateAndSync()` with its
//   failure swallowed (the message stays in `lastError`). `syncing` disables the button.
// - ConflictDialog: items are `useSyncStore().conflicts` (or `previewConflicts()` in preview mode);
//   `comparisonRows(entity, side, otherSide)` gives each card's rows with the changed marks;
//   `relativeTimeLabel(t)` the card times; apply with `resolveConflicts(choices)`.
// - RecoveryDialog: `fetchCloudSummary()` and `localSummary()` (or `previewSummaries()`);
//   `restoreBackupName(todayString())` for the backup; `recoverFromCloud()` for the replacement.
// - Settings panel: `syncNow()`, `signOut()` then `reset()`, the status members of SyncStore.
export * from './client'
export * from './token'
export * from './context'
export * from './replies'
export * from './journal'
export * from './conflicts'
export * from './recovery'
export * from './account'
export * from './store'
export * from './scheduler'
export * from './dialogs'
export * from './address'
export * from './addressStore'
export * from './connections'
export * from './events'
export * from './envelope'
export * from './keys'
export * from './vault'
export * from './encryption'
export * from './pairing'
