import js from '@eslint/js'
import tseslint from 'typescript-eslint'
import pluginVue from 'eslint-plugin-vue'
import prettier from 'eslint-config-prettier'
import { importX, createNodeResolver } from 'eslint-plugin-import-x'
import vueParser from 'vue-eslint-parser'
import { fileURLToPath } from 'node:url'

export default tseslint.config(
  {
    ignores: [
      'build/**',
      'node_modules/**',
      'service/**',
      'shell/**/*',
      // ... except the scripts the shell injects into the page.
      '!shell/linux/',
      '!shell/linux/page-scripts/',
      '!shell/linux/page-scripts/*.js',
      '!shell/windows/',
      '!shell/windows/webview/',
      '!shell/windows/webview/page-scripts/',
      '!shell/windows/webview/page-scripts/*.js',
      '!shell/tests/',
      '!shell/tests/page-scripts/',
      '!shell/tests/page-scripts/*.ts',
    ],
  },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    files: ['**/*.{js,mjs,ts,vue}'],
    languageOptions: {
      globals: {
        window: 'readonly',
        document: 'readonly',
        console: 'readonly',
        process: 'readonly',
        setTimeout: 'readonly',
        clearTimeout: 'readonly',
        setInterval: 'readonly',
        clearInterval: 'readonly',
        crypto: 'readonly',
        fetch: 'readonly',
        URL: 'readonly',
        navigator: 'readonly',
        performance: 'readonly',
        MutationObserver: 'readonly',
        requestAnimationFrame: 'readonly',
      },
    },
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
      'vue/multi-word-component-names': 'off',
    },
  },
  {
    // TypeScript checks names itself; no-undef only misreads DOM type names there.
    files: ['**/*.{ts,vue}'],
    rules: { 'no-undef': 'off' },
  },
  {
    // The page's layers: ui/ builds on sync/ and core/, sync/ on core/, never the other way; and no
    // module may reach itself again through its imports. Type-only imports count for both: the
    // compiler erases them, but a type shared both ways is still two modules that cannot be read or
    // moved apart; the shared type belongs in the lower one.
    files: ['core/**/*.{ts,vue}', 'sync/**/*.{ts,vue}', 'ui/**/*.{ts,vue}'],
    plugins: { 'import-x': importX },
    settings: {
      'import-x/extensions': ['.ts', '.vue', '.js'],
      // A component read for its imports from a .ts file gets that file's parser options, which
      // lack the script parser a .vue file needs.
      'import-x/parsers-next': [
        { parser: tseslint.parser, extensions: ['.ts'] },
        {
          parser: {
            meta: vueParser.meta,
            parseForESLint: (code, options) =>
              vueParser.parseForESLint(code, { ...options, parser: tseslint.parser }),
          },
          extensions: ['.vue'],
        },
      ],
      'import-x/resolver-next': [
        createNodeResolver({ extensions: ['.ts', '.vue', '.js', '.json'] }),
      ],
    },
    rules: {
      'import-x/no-cycle': ['error', { ignoreExternal: true, includeTypes: true }],
      'import-x/no-restricted-paths': [
        'error',
        {
          basePath: fileURLToPath(new URL('.', import.meta.url)),
          zones: [
            { target: './core', from: './sync', message: 'core/ must not import sync/.' },
            { target: './core', from: './ui', message: 'core/ must not import ui/.' },
            { target: './sync', from: './ui', message: 'sync/ must not import ui/.' },
          ],
        },
      ],
    },
  },
  {
    // The shell's injected scripts: plain browser scripts, run by the shell before the page's own.
    files: ['shell/linux/page-scripts/*.js', 'shell/windows/webview/page-scripts/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: { CustomEvent: 'readonly', EventTarget: 'readonly' },
    },
  },
  prettier,
)
