// Rules the sign-in and recovery dialogs share with this part (their texts are in ui/dialogTexts.ts).
import type { Pinia } from 'pinia'
import { serviceClientFor } from './context'
import { WHOLE_ACCOUNT_PAGE, cloudSummaryByPages, type DataSummary } from './recovery'
import { parseAccountEmail } from '../core/rules'
import { readPullPage } from './replies'

export { isValidCode } from '../core/rules'

/** The address check of the sign-in dialog: the shared e-mail rule the service applies too. */
export function isValidEmail(text: string): boolean {
  return parseAccountEmail(text) !== null
}

/** The cloud card's summary, read page by page so that an account of any size can be shown. */
export async function fetchCloudSummary(pinia?: Pinia): Promise<DataSummary> {
  const client = serviceClientFor(pinia)
  return cloudSummaryByPages(async (cursor) =>
    readPullPage(await client.pullChanges(cursor, WHOLE_ACCOUNT_PAGE)),
  )
}
