// Rules the sign-in and recovery dialogs share with this part (their texts are in ui/dialogTexts.ts).
import type { Pinia } from 'pinia'
import { ServiceError } from './client'
import { serviceClientFor } from './context'
import { useVaultStore } from './vault'
import { WHOLE_ACCOUNT_PAGE, cloudSummaryByPages, type DataSummary } from './recovery'
import { parseAccountEmail } from '../core/rules'
import { readPullPage } from './replies'

export { isValidCode } from '../core/rules'

/** The address check of the sign-in dialog: the shared e-mail rule the service applies too. */
export function isValidEmail(text: string): boolean {
  return parseAccountEmail(text) !== null
}

/**
 * The cloud card's summary, read page by page so that an account of any size can be shown. It
 * reads only the members an envelope keeps in the clear (ids, times, deletions), so an
 * encrypted account is counted the same, locked or not; an account this device does not yet
 * know as encrypted is learnt of and read again.
 */
export async function fetchCloudSummary(pinia?: Pinia): Promise<DataSummary> {
  const client = serviceClientFor(pinia)
  const read = () =>
    cloudSummaryByPages(async (cursor) =>
      readPullPage(await client.pullChanges(cursor, WHOLE_ACCOUNT_PAGE)),
    )
  try {
    return await read()
  } catch (error) {
    if (!(error instanceof ServiceError && error.code === 'ENCRYPTION_REQUIRED')) throw error
    await useVaultStore(pinia).refresh()
    return read()
  }
}
