import { DARK, LIGHT, channels, paletteEntries } from './ui/palette.ts'

/** The palette's names, each as its variable (alpha modifiers such as bg-white/80 still work). */
function themed(palette) {
  const out = {}
  for (const [family, value] of Object.entries(palette)) {
    if (typeof value === 'string') out[family] = variable(family)
    else
      out[family] = Object.fromEntries(
        Object.keys(value).map((shade) => [
          shade,
          variable(shade === 'DEFAULT' ? family : `${family}-${shade}`),
        ]),
      )
  }
  return out
}

function variable(name) {
  return `rgb(var(--tavo-${name}) / <alpha-value>)`
}

function variables(palette, scheme) {
  const out = { colorScheme: scheme }
  for (const [name, hex] of paletteEntries(palette)) out[`--tavo-${name}`] = channels(hex)
  return out
}

/** The dark palette: the system's choice unless the device chose light, or the device's choice. */
export const DARK_SELECTORS = {
  system: ":root:not([data-appearance='light'])",
  chosen: ":root[data-appearance='dark']",
}

// Touch screens in the narrow layouts (below lg), as in ui/style.css: there fingers need room.
const TOUCH = '(pointer: coarse) and (max-width: 1023.98px)'
// A mouse or touchpad: only there may a control wait for the pointer to come near (touch has no
// hover, whatever the width).
const MOUSE = '(hover: hover) and (pointer: fine)'

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './ui/**/*.{vue,ts}'],
  theme: {
    // The UI has exactly two width breakpoints.
    screens: {
      sm: '640px',
      lg: '1024px',
    },
    // One warm palette under one set of names, light or dark (ui/palette.ts); nothing outside
    // it is used. Each name reads its colour from a variable the appearance sets.
    colors: {
      transparent: 'transparent',
      current: 'currentColor',
      ...themed(LIGHT),
    },
    fontFamily: {
      sans: [
        '-apple-system',
        'BlinkMacSystemFont',
        '"Segoe UI"',
        '"PingFang SC"',
        '"Hiragino Sans GB"',
        '"Microsoft YaHei"',
        'sans-serif',
      ],
    },
    extend: {
      // The theme's own two larger radii (not 16 px and 24 px).
      borderRadius: {
        '2xl': '1.15rem',
        '3xl': '1.6rem',
      },
      boxShadow: {
        soft: '0 2px 12px -2px rgb(90 75 60 / 0.06)',
        lift: '0 12px 36px -16px rgb(90 75 60 / 0.22)',
        sm: '0 1px 2px 0 rgb(0 0 0 / 0.05)',
      },
      letterSpacing: {
        label: '0.14em',
        code: '0.4em',
      },
      transitionDuration: {
        180: '180ms',
        220: '220ms',
      },
    },
  },
  plugins: [
    // touch:… spaces neighbouring controls so that their 44 px hit areas do not overlap.
    ({ addBase }) =>
      addBase({
        ':root': variables(LIGHT, 'light'),
        '@media (prefers-color-scheme: dark)': {
          [DARK_SELECTORS.system]: variables(DARK, 'dark'),
        },
        [DARK_SELECTORS.chosen]: variables(DARK, 'dark'),
      }),
    ({ addVariant }) => {
      addVariant('touch', `@media ${TOUCH}`)
      addVariant('mouse', `@media ${MOUSE}`)
    },
  ],
}
