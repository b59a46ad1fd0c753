// The sign-in, conflict and recovery dialogs' own messages, written once for the three of them.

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
  recoveryFailed: '恢复失败，请重试',
  /** The backup before a recovery could not be saved, for `reason` (may be empty). */
  backupFailed: (reason: string) => `备份保存失败，恢复已中止：${reason || '未知错误'}`,
} as const
