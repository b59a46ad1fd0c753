// Style tables: the only place where data values become colours.
import { COLOR_SWATCHES } from '../core/records'

export interface ColorStyle {
  dot: string
  chip: string
  swatch: string
}

export const categoryColorStyles: Record<string, ColorStyle> = {
  mint: { dot: 'bg-mint-500', chip: 'bg-mint-50 text-mint-600', swatch: COLOR_SWATCHES.mint },
  peach: { dot: 'bg-peach-500', chip: 'bg-peach-50 text-peach-600', swatch: COLOR_SWATCHES.peach },
  butter: {
    dot: 'bg-butter-500',
    chip: 'bg-butter-50 text-butter-600',
    swatch: COLOR_SWATCHES.butter,
  },
  lilac: { dot: 'bg-lilac-500', chip: 'bg-lilac-50 text-lilac-600', swatch: COLOR_SWATCHES.lilac },
  sky: { dot: 'bg-sky-500', chip: 'bg-sky-50 text-sky-600', swatch: COLOR_SWATCHES.sky },
}

// A colour key from a backup or another device that we do not know is drawn neutral.
const unknownColor: ColorStyle = {
  dot: 'bg-cream-300',
  chip: 'bg-cream-100 text-ink-soft',
  swatch: '#EFE0CE',
}

export function colorStyle(color: unknown): ColorStyle {
  return typeof color === 'string' && Object.hasOwn(categoryColorStyles, color)
    ? (categoryColorStyles[color] as ColorStyle)
    : unknownColor
}

export interface PriorityStyle {
  label: string
  dot: string
  chip: string
}

export const priorityStyles: Record<string, PriorityStyle | null> = {
  none: null,
  low: { label: '低', dot: 'bg-sky-500', chip: 'bg-sky-50 text-sky-600' },
  medium: { label: '中', dot: 'bg-butter-500', chip: 'bg-butter-50 text-butter-600' },
  high: { label: '高', dot: 'bg-peach-500', chip: 'bg-peach-50 text-peach-600' },
}

/** The mark of a priority, or null when none is drawn (also for unknown values). */
export function priorityStyle(priority: unknown): PriorityStyle | null {
  return typeof priority === 'string' && Object.hasOwn(priorityStyles, priority)
    ? (priorityStyles[priority] ?? null)
    : null
}

export const dueToneStyles: Record<string, string> = {
  overdue: 'bg-peach-50 text-peach-600',
  today: 'bg-butter-50 text-butter-600',
  tomorrow: 'bg-sky-50 text-sky-600',
  normal: 'bg-cream-100 text-ink-soft',
}

export const priorityChoices = [
  { value: 'none', text: '普通' },
  { value: 'low', text: '低优先' },
  { value: 'medium', text: '中优先' },
  { value: 'high', text: '高优先' },
] as const
