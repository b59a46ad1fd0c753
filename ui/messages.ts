// The screens' texts of failures and times. `messageOf` is the core's, named here for the
// components that show a failure.
export { messageOf } from '../core/values'

const two = (n: number) => String(n).padStart(2, '0')

/** Local date and time as zh-CN writes it by default: 2026/3/5 09:07:02. */
export function localDateTime(ms: number): string {
  const d = new Date(ms)
  return (
    `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
  )
}
