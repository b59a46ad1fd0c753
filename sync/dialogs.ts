// Rules and texts the sign-in, conflict and recovery dialogs share with this part.
import type { Pinia } from 'pinia'
import { serviceClientFor } from './context'
import { WHOLE_ACCOUNT_PAGE, cloudSummaryByPages, type DataSummary } from './recovery'
import { normalizeEmail } from '../core/rules'
import { readPullPage } from './replies'

export { isValidCode } from '../core/rules'

/** The address check of the sign-in dialog: the shared e-mail rule the service applies too. */
export function isValidEmail(text: string): boolean {
  return normalizeEmail(text) !== null
}

export const AUTH_TEXTS = {
  invalidEmail: '请输入有效的邮箱地址',
  invalidCode: '请输入 6 位验证码',
  sendFailed: '发送失败，请重试',
  verifyFailed: '验证失败，请重试',
} as const

export const CONFLICT_TEXTS = {
  applyFailed: '处理失败，请重试',
} as const

export const RECOVERY_TEXTS = {
  summaryFailed: '无法读取云端数据，请确认已登录后重试',
  backupCancelled: '已取消保存备份，恢复已中止（本地数据未改动）',
  backupFailedPrefix: '备份保存失败，恢复已中止：',
  unknownError: '未知错误',
  recoveryFailed: '恢复失败，请重试',
} as const

/** The cloud card's summary, read page by page so that an account of any size can be shown. */
export async function fetchCloudSummary(pinia?: Pinia): Promise<DataSummary> {
  const client = serviceClientFor(pinia)
  return cloudSummaryByPages(async (cursor) =>
    readPullPage(await client.pullChanges(cursor, WHOLE_ACCOUNT_PAGE)),
  )
}
