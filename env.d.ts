/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

interface ImportMetaEnv {
  /** Base address of the sync service, fixed at build time. */
  readonly VITE_TAVO_SYNC_URL: string
  /** Build marker written into the page so the shell can spot a stale cached page. */
  readonly VITE_TAVO_BUILD: string
  /** The release version (package.json), shown in the settings panel. */
  readonly VITE_TAVO_VERSION: string
}
