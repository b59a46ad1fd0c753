/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './ui/**/*.{vue,ts}'],
  theme: {
    extend: {},
  },
  plugins: [],
}
