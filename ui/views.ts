// How the fixed views look: one table feeds the header titles, the sidebar and the bottom bar.
import type { Category, FixedViewKey, ViewKey } from '../core'
import { CATEGORY_PREFIX, VIEW_RULES, textOf } from '../core'
import type { IconName } from './icons'

export interface ViewLook {
  key: FixedViewKey
  title: string
  subtitle: string
  /** Sidebar label. */
  label: string
  /** Bottom-bar label. */
  shortLabel: string
  icon: IconName
}

const LOOKS: Record<FixedViewKey, Omit<ViewLook, 'key'>> = {
  today: {
    title: '今天',
    subtitle: '先做眼前这一件，其他的慢慢来。',
    label: '今天',
    shortLabel: '今天',
    icon: 'sun',
  },
  upcoming: {
    title: '即将到来',
    subtitle: '提前看一眼，心里就从容些。',
    label: '即将到来',
    shortLabel: '即将',
    icon: 'clock',
  },
  all: {
    title: '全部任务',
    subtitle: '所有小事都在这里，不急不慌。',
    label: '全部任务',
    shortLabel: '全部',
    icon: 'layers',
  },
  done: {
    title: '已完成',
    subtitle: '每一件划掉的小事，都值得被看见。',
    label: '已完成',
    shortLabel: '完成',
    icon: 'done',
  },
}

/** The fixed views in the order the sidebar and the bottom bar list them. */
export const VIEW_LOOKS: readonly ViewLook[] = VIEW_RULES.map((rule) => ({
  key: rule.key,
  ...LOOKS[rule.key],
}))

const CATEGORY_SUBTITLE = '专注在这一类事情上。'

/** Title and subtitle of a view; a category view is named after its live category. */
export function viewTitle(
  view: ViewKey | string,
  categories: readonly Category[],
): { title: string; subtitle: string } {
  if (Object.hasOwn(LOOKS, view)) {
    const { title, subtitle } = LOOKS[view as FixedViewKey]
    return { title, subtitle }
  }
  const cat = categories.find((c) => CATEGORY_PREFIX + c.id === view)
  return { title: cat ? textOf(cat.name) : '分类', subtitle: CATEGORY_SUBTITLE }
}
