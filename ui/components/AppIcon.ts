// An icon of the set, stroked in the current colour. A functional component: screens draw
// several per task row, and an icon needs no state of its own.
import { h, type FunctionalComponent } from 'vue'
import { pathsOf } from '../icons'

export interface AppIconProps {
  name: string
  size?: number
  strokeWidth?: number
}

const AppIcon: FunctionalComponent<AppIconProps> = ({ name, size = 20, strokeWidth = 1.8 }) =>
  h(
    'svg',
    {
      width: size,
      height: size,
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': strokeWidth,
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      class: 'shrink-0',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    pathsOf(name).map((d) => h('path', { key: d, d })),
  )

AppIcon.props = ['name', 'size', 'strokeWidth']

export default AppIcon
