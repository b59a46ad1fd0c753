// The one road by which failures and outcomes that no dialog shows reach the user: any part
// calls `show`, and the main screen draws the current notices.
import { defineStore } from 'pinia'
import { shallowRef } from 'vue'

/** Something the person can do about a notice; such a notice stays until used or put off. */
export interface NoticeAction {
  label: string
  run: () => void
}

export interface Notice {
  id: number
  message: string
  action?: NoticeAction
}

/** The service refused the sign-in (its session ended elsewhere): signed out on this device. */
export const REFUSED_SIGN_IN_MESSAGE = '登录已失效，已退出登录，本地数据仍保留在此设备'

/** How long the main screen keeps a notice on view. */
export const NOTICE_DURATION = 6000

export const useNoticeStore = defineStore('notices', () => {
  const notices = shallowRef<Notice[]>([])
  let next = 1

  /** Shows a message; the same message already on view is not shown twice. */
  function show(message: string, action?: NoticeAction): void {
    if (message === '' || notices.value.some((notice) => notice.message === message)) return
    notices.value = [
      ...notices.value,
      action ? { id: next++, message, action } : { id: next++, message },
    ]
  }

  function dismiss(id: number): void {
    notices.value = notices.value.filter((notice) => notice.id !== id)
  }

  return { notices, show, dismiss }
})

export type NoticeStore = ReturnType<typeof useNoticeStore>
