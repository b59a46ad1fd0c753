import type { Category } from '../core'
import { textOf } from '../core'

const fixedTitles: Record<string, { title: string; subtitle: string }> = {
  today: { title: '今天', subtitle: '先做眼前这一件，其他的慢慢来。' },
  upcoming: { title: '即将到来', subtitle: '提前看一眼，心里就从容些。' },
  done: { title: '已完成', subtitle: '每一件划掉的小事，都值得被看见。' },
  all: { title: '全部任务', subtitle: '所有小事都在这里，不急不慌。' },
}

/** Title and subtitle of a view; a category view is named after its live category. */
export function viewTitle(view: string, categories: readonly Category[]) {
  if (Object.hasOwn(fixedTitles, view)) return fixedTitles[view] as (typeof fixedTitles)[string]
  const cat = categories.find((c) => 'cat:' + c.id === view)
  return { title: cat ? textOf(cat.name) : '分类', subtitle: '专注在这一类事情上。' }
}
