// Lint for the web client, its tests, the build scripts and the benchmarks:
// the recommended rules, no unused names, no import cycles and, in the web
// client, imports only from lower layers.
import { readFileSync } from 'node:fs';
import js from '@eslint/js';
import { importX } from 'eslint-plugin-import-x';
import globals from 'globals';
import { STATE_OWNERS } from './web/shell/ui-state.js';

// Page files of the end-to-end tests are not modules: the app runs each as one
// async script body, after the test harness, the constants the test puts in
// front and one or two preludes, so their free names come from those.
const HARNESS = ['test', 'log', 'sleep', 'assert', 'waitFor'];
const PAGE_CONSTANTS = ['BODY', 'CONTROL', 'DISK', 'FIRST', 'MAIL', 'NOTES_DIR', 'PARAMS', 'QUIT_TEXT', 'REST', 'ROUNDS', 'RUNNER'];
const PRELUDES = ['page-prelude.js', 'notes-prelude.js', 'accept-prelude.js'];

const topLevelNames = (file) => [...readFileSync(new URL(`tests/e2e/lib/${file}`, import.meta.url), 'utf8')
  .matchAll(/^(?:const|let|(?:async )?function)\s+([A-Za-z_$][\w$]*)/gm)].map((match) => match[1]);
// Each field of the page state (web/shell/ui-state.js) is changed by its
// owning module only: an assignment, ++/--, or a call of a mutating method on
// it (`state.trashSelected.add(...)`) anywhere else is reported.
const WEB_DIR = new URL('web/', import.meta.url).pathname;
const MUTATORS = new Set(['add', 'delete', 'clear', 'set', 'push', 'pop', 'shift', 'unshift', 'splice', 'sort']);
const stateOwners = {
  meta: { type: 'problem', schema: [], messages: { owner: '`state.{{field}}` is changed by {{owner}} only.' } },
  create(context) {
    const file = context.physicalFilename.startsWith(WEB_DIR) ? context.physicalFilename.slice(WEB_DIR.length) : '';
    const field = (node) => (node?.type === 'MemberExpression' && node.object.type === 'Identifier'
      && node.object.name === 'state' && !node.computed && Object.hasOwn(STATE_OWNERS, node.property.name)
      ? node.property.name : null);
    const check = (node, target) => {
      const name = field(target);
      if (name !== null && STATE_OWNERS[name] !== file) {
        context.report({ node, messageId: 'owner', data: { field: name, owner: STATE_OWNERS[name] } });
      }
    };
    return {
      AssignmentExpression: (node) => check(node, node.left),
      UpdateExpression: (node) => check(node, node.argument),
      CallExpression(node) {
        const { callee } = node;
        if (callee.type === 'MemberExpression' && !callee.computed && MUTATORS.has(callee.property.name)) {
          check(node, callee.object);
        }
      },
    };
  },
};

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
  // Imports in the web client run one way: web/lib <- web/shell <- the
  // features (notes <- pairing <- ...) <- web/app.js <- web/main.js. A lower
  // part that needs a higher one is given it as a parameter.
  {
    files: ['web/**'],
    rules: {
      'import-x/no-restricted-paths': ['error', {
        basePath: new URL('.', import.meta.url).pathname,
        zones: [
          { target: './web/lib', from: './web', except: ['./lib'], message: 'web/lib imports nothing else of the page.' },
          {
            target: './web/shell',
            from: './web',
            except: ['./shell', './lib'],
            message: 'The shell imports only web/lib; features are handed to it.',
          },
          {
            target: './web/*/**',
            from: ['./web/app.js', './web/main.js'],
            message: 'Only the entry module imports the app.',
          },
          { target: './web/notes', from: './web/pairing', message: 'Pairing builds on notes, not the other way.' },
        ],
      }],
    },
  },
  {
    files: ['web/**'],
    plugins: { orvane: { rules: { 'state-owners': stateOwners } } },
    rules: { 'orvane/state-owners': 'error' },
  },
  // Native commands go through the native bridge; only it, the shell's
  // facility clients and the entry module hold the raw command call.
  {
    files: ['web/**'],
    ignores: ['web/shell/native/**', 'web/shell/native-bridge.js', 'web/main.js'],
    rules: {
      'no-restricted-imports': ['error', {
        patterns: [{
          group: ['**/native/core.js'],
          importNames: ['invoke', 'Channel'],
          message: 'Call native commands through shell/native-bridge.js.',
        }],
      }],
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
