// The page's local data core: records, database, journal, preferences, backup and view rules.
export * from './records'
export * from './db'
export * from './notifier'
export * from './context'
export * from './host'
