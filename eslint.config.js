// Lint for the web client, its tests, the build scripts and the benchmarks:
// the recommended rules, no unused names and no import cycles.
import { readFileSync } from 'node:fs';
import js from '@eslint/js';
import { importX } from 'eslint-plugin-import-x';
import globals from 'globals';

// Page files of the end-to-end tests are not modules: the app runs each as one
// async script body, after the test harness, the constants the test puts in
// front and one or two preludes, so their free names come from those.
const HARNESS = ['test', 'log', 'sleep', 'assert', 'waitFor'];
const PAGE_CONSTANTS = ['CONTROL', 'MAIL', 'PARAMS', 'QUIT_TEXT'];
const PRELUDES = ['page-prelude.js', 'notes-prelude.js', 'accept-prelude.js'];

const topLevelNames = (file) => [...readFileSync(new URL(`tests/e2e/lib/${file}`, import.meta.url), 'utf8')
  .matchAll(/^(?:const|let|(?:async )?function)\s+([A-Za-z_$][\w$]*)/gm)].map((match) => match[1]);
const readonly = (names) => Object.fromEntries(names.map((name) => [name, 'readonly']));
// Node's own names, for files that run in a page only.
const nodeOnly = Object.fromEntries(Object.keys(globals.node)
  .filter((name) => !(name in globals.browser)).map((name) => [name, 'off']));

export default [
  { ignores: ['node_modules/', 'build/', 'build-*/', 'dist/'] },
  js.configs.recommended,
  importX.flatConfigs.recommended,
  {
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module' },
    rules: {
      'no-unused-vars': 'error',
      'import-x/no-cycle': 'error',
    },
  },
  // The web build puts these values in (scripts/build-web.mjs, scripts/sw-inject.mjs).
  {
    files: ['web/**'],
    languageOptions: {
      globals: { ...globals.browser, ...readonly(['__ORVANE_VERSION__', '__ORVANE_SERVICE_URL__', '__ORVANE_IDENTIFIER__']) },
    },
  },
  {
    files: ['web/service-worker.js'],
    languageOptions: {
      globals: { ...globals.serviceworker, ...readonly(['__ORVANE_CACHE__', '__ORVANE_PRECACHE__']) },
    },
  },
  { files: ['scripts/**', 'bench/**', 'eslint.config.js'], languageOptions: { globals: globals.node } },
  // The browser-build benchmark hands functions to Chromium pages.
  { files: ['bench/*.mjs'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  // Tests run under node and hand functions to pages (jsdom, Chromium); an
  // import from an absolute path is a page's, served from web/.
  {
    files: ['tests/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    rules: { 'import-x/no-unresolved': ['error', { ignore: ['^/'] }] },
  },
  {
    files: ['tests/e2e/pages/**', 'tests/e2e/lib/*-prelude.js'],
    languageOptions: {
      globals: {
        ...nodeOnly,
        ...globals.browser,
        ...readonly(HARNESS),
        ...readonly(PAGE_CONSTANTS),
        ...readonly(PRELUDES.flatMap(topLevelNames)),
      },
    },
  },
  // The sync benchmark's page and its in-page helpers, put in front of it.
  {
    files: ['bench/pages/**', 'bench/lib/notes-road.js'],
    languageOptions: {
      globals: {
        ...nodeOnly,
        ...globals.browser,
        ...readonly(HARNESS),
        ...readonly(PAGE_CONSTANTS),
        ...readonly(['noteBody', 'benchRoad']),
      },
    },
  },
  {
    files: ['bench/lib/notes-road.js'],
    languageOptions: { sourceType: 'script' },
    rules: { 'no-unused-vars': ['error', { vars: 'local' }], 'no-redeclare': 'off' },
  },
  {
    // A prelude's top-level names are for the pages that follow it (and are
    // among the names declared above, hence no redeclaration check).
    files: ['tests/e2e/lib/*-prelude.js'],
    languageOptions: { sourceType: 'script' },
    rules: { 'no-unused-vars': ['error', { vars: 'local' }], 'no-redeclare': 'off' },
  },
];
