// The category colours' swatches are the records' own: the 500 shade of each colour key.
import { COLOR_SWATCHES } from './core/records.ts'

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
    // One warm, light palette; nothing outside it is used.
    colors: {
      transparent: 'transparent',
      current: 'currentColor',
      white: '#FFFFFF',
      black: '#000000',
      cream: {
        50: '#FFFCF7',
        100: '#FDF8EF',
        200: '#F7EDE0',
        300: '#EFE0CE',
      },
      ink: {
        DEFAULT: '#4A4540',
        soft: '#7A736C',
        faint: '#A9A099',
      },
      mint: {
        50: '#F0FAF5',
        100: '#DFF2E8',
        300: '#A8D8C0',
        500: COLOR_SWATCHES.mint,
        600: '#5EAE8D',
      },
      peach: {
        50: '#FFF4F1',
        500: COLOR_SWATCHES.peach,
        600: '#D98273',
      },
      butter: {
        50: '#FFFAEB',
        500: COLOR_SWATCHES.butter,
        600: '#D2AE4A',
      },
      lilac: {
        50: '#F7F4FC',
        100: '#EDE6F7',
        300: '#D3C4EA',
        500: COLOR_SWATCHES.lilac,
        600: '#9E86C7',
      },
      sky: {
        50: '#F1F8FC',
        500: COLOR_SWATCHES.sky,
        600: '#6FA5C2',
      },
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
    ({ addVariant }) => {
      addVariant('touch', `@media ${TOUCH}`)
      addVariant('mouse', `@media ${MOUSE}`)
    },
  ],
}
