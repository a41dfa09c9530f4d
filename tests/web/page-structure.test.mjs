import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const html = fs.readFileSync(path.join(repoRoot, 'web', 'index.html'), 'utf8');
const { document } = new JSDOM(html).window;

const $ = (selector) => document.querySelector(selector);
const byId = (id) => document.getElementById(id);

const IDS = {
  sidebar: ['new-note', 'app-downloads', 'open-transfers', 'open-recordings', 'record-entry-icon', 'record-entry-label', 'record-entry-stop', 'search', 'clear-search', 'list-title', 'note-count', 'trash-controls', 'trash-selection-count', 'trash-select-mode', 'trash-batch-actions', 'trash-select-all', 'trash-restore-selected', 'trash-purge-selected', 'trash-message', 'trash-retry-connection', 'notes-list', 'sync-button', 'sync-label', 'settings-button'],
  editor: ['editor-empty', 'empty-new-note', 'editor-view', 'back-button', 'edited-time', 'word-count', 'share-note', 'note-more', 'add-image', 'pin-note', 'delete-note', 'purge-note', 'compose-image', 'format-heading', 'format-bullet', 'format-checklist', 'format-quote', 'compose-record', 'image-input', 'editor', 'editor-preview', 'attachment-section', 'editor-status', 'editor-mode-control', 'edit-mode', 'preview-mode'],
  share: ['note-share-dialog', 'note-share-title', 'close-note-share', 'share-preview-title', 'share-preview-body', 'note-share-description', 'share-copy', 'share-export'],
  settings: ['settings-overlay', 'settings-title', 'settings-description', 'close-settings', 'device-connection-title', 'device-connection-state', 'pair-add-device', 'pair-connect-device', 'server-url', 'server-token', 'vault-key', 'reveal-vault-key', 'generate-vault-key', 'copy-vault-key', 'markdown-vault-card', 'markdown-vault-title', 'markdown-vault-path', 'markdown-vault-open', 'markdown-vault-choose', 'markdown-vault-default', 'markdown-vault-toggle', 'markdown-vault-status', 'markdown-default-handler', 'markdown-default-status', 'note-export-cleanup', 'note-export-cleanup-title', 'retry-note-export-cleanup', 'ai-access-title', 'copy-ai-command', 'copy-ai-config', 'ai-access-status', 'update-title', 'current-version', 'check-update', 'automatic-updates-row', 'automatic-updates', 'update-status', 'cancel-update-wait', 'update-detail', 'settings-error', 'cancel-settings', 'save-settings'],
  imageViewer: ['image-viewer', 'image-viewer-title'],
  utility: ['utility-dialog', 'utility-title', 'close-utility', 'recording-console', 'recording-state', 'recording-timer', 'recording-submit', 'recording-pause', 'recording-photo', 'recording-album', 'recording-stop', 'recording-cancel', 'recording-photos', 'recording-photo-input', 'recording-album-input', 'recording-notice', 'import-recording', 'recording-sources', 'scan-recordings', 'connect-voice-memos', 'add-recording-source', 'transfer-dropzone', 'pick-transfer', 'pick-folder', 'transfer-file-input', 'transfer-folder-input', 'recording-file-input', 'utility-list-title', 'refresh-transfers', 'utility-status', 'utility-progress', 'pause-transfer', 'transfer-list', 'utility-budget', 'utility-settings'],
  pageWide: ['update-notice', 'update-notice-text', 'postpone-update', 'transfer-drag-hint', 'toast', 'startup-error', 'startup-error-title', 'startup-error-reason', 'startup-error-safety', 'startup-error-next', 'startup-error-code'],
};

const REGION_ROOTS = {
  sidebar: '.sidebar',
  editor: '.editor-panel',
  share: '#note-share-dialog',
  settings: '#settings-overlay',
  imageViewer: '#image-viewer',
  utility: '#utility-dialog',
};

describe('page skeleton', () => {
  test('carries exactly the 148 ids, each once, in their regions', () => {
    const expected = Object.values(IDS).flat();
    assert.equal(expected.length, 148);
    assert.equal(new Set(expected).size, 148);
    const found = [...document.querySelectorAll('[id]')].map((element) => element.id);
    assert.deepEqual([...found].sort(), [...expected].sort());
    for (const [region, selector] of Object.entries(REGION_ROOTS)) {
      const root = $(selector);
      for (const id of IDS[region]) {
        assert.ok(root === byId(id) || root.contains(byId(id)), `${id} lies in ${region}`);
      }
    }
    for (const id of expected) assert.match(id, /^[a-z]+(-[a-z0-9]+)*$/, `${id} is kebab-case`);
  });

  test('the head holds its elements in order, and there is no inline script or style', () => {
    assert.equal(document.doctype?.name, 'html');
    assert.equal(document.documentElement.getAttribute('lang'), 'zh-CN');
    const head = [...document.head.children].map((element) => {
      const attrs = Object.fromEntries([...element.attributes].map((a) => [a.name, a.value]));
      return { tag: element.tagName.toLowerCase(), attrs, text: element.textContent };
    });
    assert.deepEqual(head, [
      { tag: 'meta', attrs: { charset: 'UTF-8' }, text: '' },
      { tag: 'meta', attrs: { name: 'viewport', content: 'width=device-width, initial-scale=1, viewport-fit=cover' }, text: '' },
      { tag: 'meta', attrs: { name: 'theme-color', content: '#f5f3ee' }, text: '' },
      { tag: 'meta', attrs: { name: 'description', content: '极简、本地优先、自托管的纯文字笔记。' }, text: '' },
      { tag: 'title', attrs: {}, text: 'Orvane' },
      { tag: 'link', attrs: { rel: 'icon', type: 'image/png', href: '/assets/orvane-icon-192.png' }, text: '' },
      { tag: 'link', attrs: { rel: 'manifest', href: '/manifest.webmanifest' }, text: '' },
      { tag: 'script', attrs: { type: 'module', crossorigin: '', src: '/main.js' }, text: '' },
      { tag: 'link', attrs: { rel: 'stylesheet', crossorigin: '', href: '/assets/styles.css' }, text: '' },
    ]);
    assert.equal(document.querySelectorAll('style').length, 0);
    assert.equal(document.querySelectorAll('[style]').length, 0, 'no inline style attributes');
    const scripts = [...document.querySelectorAll('script')];
    assert.equal(scripts.length, 1);
    assert.ok(scripts.every((script) => script.hasAttribute('src') && script.textContent === ''));
    const handlers = [...document.querySelectorAll('*')].flatMap((element) =>
      [...element.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${element.tagName} ${a.name}`));
    assert.deepEqual(handlers, [], 'no inline event handlers');
    assert.ok(!/javascript:/i.test(html));
  });

  test('the body holds the frame and the page-wide elements in order', () => {
    const top = [...document.body.children].map((element) => `${element.tagName.toLowerCase()}${element.id ? '#' + element.id : ''}.${element.className}`);
    assert.deepEqual(top, [
      'div.app-shell',
      'dialog#note-share-dialog.share-sheet',
      'div#settings-overlay.settings-overlay',
      'dialog#image-viewer.image-viewer',
      'dialog#utility-dialog.utility-dialog',
      'aside#update-notice.update-notice',
      'aside#transfer-drag-hint.transfer-drag-hint',
      'div#toast.toast',
      'section#startup-error.startup-error',
    ]);
    const frame = [...$('.app-shell').children].map((element) => `${element.tagName.toLowerCase()}.${element.className}:${element.getAttribute('aria-label')}`);
    assert.deepEqual(frame, ['aside.sidebar:笔记列表', 'main.editor-panel:笔记编辑器']);
    const card = $('#settings-overlay > section.settings-card');
    assert.equal(card.getAttribute('role'), 'dialog');
    assert.equal(card.getAttribute('aria-modal'), 'true');
    assert.equal(card.getAttribute('tabindex'), '-1');
    assert.equal(card.getAttribute('aria-labelledby'), 'settings-title');
    assert.equal(card.getAttribute('aria-describedby'), 'settings-description');
  });

  test('nothing submits: every button is of type button and there is no form', () => {
    assert.equal(document.querySelectorAll('form').length, 0);
    const buttons = [...document.querySelectorAll('button')];
    assert.ok(buttons.length > 0);
    const untyped = buttons.filter((button) => button.getAttribute('type') !== 'button').map((b) => b.id || b.className);
    assert.deepEqual(untyped, []);
  });

  test('as parsed, dialogs are closed and the marked elements hidden or disabled', () => {
    for (const id of ['note-share-dialog', 'image-viewer', 'utility-dialog']) {
      assert.equal(byId(id).hasAttribute('open'), false, `${id} is closed`);
    }
    const hidden = [
      'settings-overlay', 'update-notice', 'transfer-drag-hint', 'startup-error',
      'record-entry-stop', 'clear-search', 'trash-controls', 'trash-batch-actions', 'trash-retry-connection',
      'editor-view', 'purge-note', 'image-input', 'editor-preview', 'attachment-section', 'editor-mode-control',
      'markdown-vault-card', 'markdown-default-handler', 'note-export-cleanup', 'automatic-updates-row', 'cancel-update-wait',
      'recording-console', 'recording-submit', 'recording-pause', 'recording-photo', 'recording-album', 'recording-stop',
      'recording-cancel', 'recording-photos', 'recording-photo-input', 'recording-album-input', 'connect-voice-memos',
      'transfer-file-input', 'transfer-folder-input', 'recording-file-input', 'utility-progress', 'utility-budget',
    ];
    for (const id of hidden) assert.equal(byId(id).hidden, true, `${id} starts hidden`);
    for (const selector of ['.attachment-progress', '.attachment-retry', '.image-viewer-browser-help']) {
      assert.equal($(selector).hidden, true, `${selector} starts hidden`);
    }
    const shown = [
      'app-downloads', 'new-note', 'open-transfers', 'open-recordings', 'search', 'notes-list', 'sync-button',
      'settings-button', 'editor-empty', 'empty-new-note', 'toast', 'settings-error', 'transfer-dropzone',
      'utility-status', 'transfer-list', 'import-recording', 'recording-sources', 'scan-recordings', 'add-recording-source',
    ];
    for (const id of shown) assert.equal(byId(id).hidden, false, `${id} is not marked hidden`);
    for (const id of ['app-downloads', 'new-note', 'search', 'notes-list', 'sync-button', 'editor-empty']) {
      assert.equal(byId(id).closest('[hidden]'), null, `${id} shows in the frame`);
    }

    const disabled = [...document.querySelectorAll('[disabled]')].map((element) => element.id);
    assert.deepEqual(disabled.sort(), ['trash-purge-selected', 'trash-restore-selected']);
    assert.equal(byId('automatic-updates').checked, true);
    assert.equal(byId('toast').textContent, '');
  });

  test('scripts find what they need by class and data attribute', () => {
    const tabs = [...document.querySelectorAll('.filter-tab')];
    assert.deepEqual(tabs.map((tab) => [tab.dataset.view, tab.getAttribute('aria-pressed'), tab.classList.contains('is-active'), tab.textContent]), [
      ['notes', 'true', true, '全部笔记'],
      ['trash', 'false', false, '最近删除'],
    ]);
    assert.deepEqual([...document.querySelectorAll('[data-format]')].map((b) => `${b.id}=${b.dataset.format}`), [
      'format-heading=heading', 'format-bullet=bullet', 'format-checklist=checklist', 'format-quote=quote',
    ]);
    assert.deepEqual([...document.querySelectorAll('[data-utility-view]')].map((b) => [b.dataset.utilityView, b.getAttribute('aria-pressed'), b.textContent]), [
      ['transfer', 'true', '文件中转站'],
      ['recording', 'false', '录音笔记'],
    ]);
    assert.equal($('.search-field kbd').textContent, '⌘ K');
    assert.equal($('.search-field kbd').getAttribute('aria-hidden'), 'true');
    const inside = {
      '#attachment-section': ['.attachment-count', '.attachment-progress', '.attachment-retry', '.attachment-list'],
      '#image-viewer': ['.image-viewer-title', '.image-viewer-close', '.image-viewer-image', '.image-viewer-save', '.image-viewer-status', '.image-viewer-browser-help'],
      '#recording-sources': ['.recording-source-list', '.recording-source-status', '.recording-source-history'],
      '#utility-progress': ['.transfer-progress-summary', '.transfer-progress-rate', 'progress'],
      '.app-shell': ['.editor-footer-hint', '.editor-location', '.sidebar-header .brand-mark img'],
    };
    for (const [root, selectors] of Object.entries(inside)) {
      for (const selector of selectors) {
        assert.equal($(root).querySelectorAll(selector).length, 1, `${selector} in ${root}`);
      }
    }
    assert.deepEqual([...byId('recording-console').querySelectorAll('.recording-controls > button')].map((b) => b.id), [
      'recording-submit', 'recording-pause', 'recording-photo', 'recording-album', 'recording-stop', 'recording-cancel',
    ]);
    const progress = $('#utility-progress progress');
    assert.deepEqual([progress.getAttribute('max'), progress.getAttribute('value'), progress.getAttribute('aria-label')], ['100', '0', '当前传输进度']);
  });

  test('live regions and labels', () => {
    const polite = ['trash-message', 'editor-status', 'toast', 'update-notice', 'utility-status', 'markdown-vault-status', 'markdown-default-status', 'ai-access-status'];
    for (const id of polite) {
      assert.equal(byId(id).getAttribute('role'), 'status', id);
      assert.equal(byId(id).getAttribute('aria-live'), 'polite', id);
    }
    for (const selector of ['.attachment-progress', '.image-viewer-status', '.recording-source-status']) {
      assert.equal($(selector).getAttribute('role'), 'status', selector);
    }
    for (const id of ['settings-error', 'startup-error']) assert.equal(byId(id).getAttribute('role'), 'alert', id);
    assert.equal(byId('transfer-drag-hint').getAttribute('aria-live'), 'polite');
    assert.equal(byId('update-status').getAttribute('aria-live'), 'polite');
    assert.equal(byId('update-detail').getAttribute('aria-live'), 'polite');
    const failure = byId('startup-error');
    assert.equal(failure.getAttribute('tabindex'), '-1');
    assert.equal(failure.getAttribute('aria-labelledby'), 'startup-error-title');
    assert.equal(failure.getAttribute('aria-describedby'), 'startup-error-reason startup-error-safety startup-error-next');

    // Icons are drawings on a 24 x 24 box hidden from assistive technology;
    // a button without text carries its name in aria-label.
    for (const svg of document.querySelectorAll('svg')) {
      assert.ok(svg.closest('[aria-hidden="true"]'), `an icon in ${svg.parentElement.id || svg.parentElement.className} is hidden`);
    }
    const iconSvgs = [...document.querySelectorAll('svg')].filter((svg) => !svg.closest('.empty-glyph, #transfer-dropzone'));
    for (const svg of iconSvgs) assert.equal(svg.getAttribute('viewBox'), '0 0 24 24');
    assert.equal($('.empty-glyph svg').getAttribute('viewBox'), '0 0 160 120');
    assert.equal($('.empty-glyph svg').querySelectorAll('.empty-water').length >= 1, true);
    assert.equal($('#transfer-dropzone svg').getAttribute('viewBox'), '0 0 48 48');
    for (const button of document.querySelectorAll('button')) {
      const text = button.textContent.trim();
      assert.ok(text !== '' || button.hasAttribute('aria-label'), `${button.id || button.className} has a name`);
    }
  });

  test('key texts and attributes stand as the page holds them', () => {
    const attributes = [
      ['new-note', { 'aria-label': '新建笔记', title: '新建笔记', class: 'icon-button primary' }],
      ['search', { type: 'search', autocomplete: 'off', enterkeyhint: 'search', placeholder: '搜索你的笔记…', 'aria-label': '搜索笔记' }],
      ['clear-search', { 'aria-label': '清空搜索', title: '清空搜索' }],
      ['open-recordings', { class: 'record-entry', 'aria-label': '开始录音' }],
      ['record-entry-stop', { class: 'record-entry-stop', 'aria-label': '结束录音并自动整理', title: '结束录音并自动整理' }],
      ['sync-button', { class: 'sync-status', title: '立即同步' }],
      ['settings-button', { 'aria-label': '同步设置', title: '同步设置' }],
      ['back-button', { 'aria-label': '返回笔记列表' }],
      ['share-note', { 'aria-label': '分享与导出', title: '分享与导出' }],
      ['add-image', { 'aria-label': '添加图片', title: '添加图片，也可直接粘贴或拖入' }],
      ['delete-note', { class: 'icon-button danger-hover', 'aria-label': '移到最近删除', title: '移到最近删除' }],
      ['purge-note', { class: 'icon-button danger-hover', 'aria-label': '彻底删除笔记', title: '彻底删除，无法恢复' }],
      ['format-heading', { 'aria-label': '段落标题', title: '段落标题（Markdown）' }],
      ['image-input', { type: 'file', accept: 'image/png,image/jpeg,image/webp,image/gif', multiple: '' }],
      ['editor', { spellcheck: 'true', autocapitalize: 'sentences', placeholder: '写下标题，开始记录…', 'aria-label': '笔记正文' }],
      ['editor-preview', { role: 'region', 'aria-label': '笔记只读预览', tabindex: '0' }],
      ['edit-mode', { 'aria-pressed': 'true', 'aria-controls': 'editor' }],
      ['preview-mode', { 'aria-pressed': 'false', 'aria-controls': 'editor-preview' }],
      ['note-share-dialog', { 'aria-labelledby': 'note-share-title', 'aria-describedby': 'note-share-description' }],
      ['server-url', { type: 'url', inputmode: 'url', autocomplete: 'off', placeholder: 'https://orvane.app' }],
      ['server-token', { type: 'password', autocomplete: 'off', placeholder: '填写部署时生成的访问令牌' }],
      ['vault-key', { type: 'password', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false', placeholder: 'oxk1.… 或 ovk1.…' }],
      ['markdown-vault-card', { class: 'update-card ai-access-card' }],
      ['markdown-vault-path', { class: 'ai-access-command' }],
      ['automatic-updates', { type: 'checkbox' }],
      ['recording-timer', { 'aria-label': '录音时长' }],
      ['recording-photo-input', { accept: 'image/jpeg,image/png,image/webp', capture: 'environment' }],
      ['transfer-dropzone', { tabindex: '0', 'aria-label': '拖入或粘贴文件到中转站' }],
      ['transfer-folder-input', { webkitdirectory: '', directory: '', multiple: '' }],
      ['recording-file-input', { accept: 'audio/*,.m4a,.ogg,.opus,.mp3,.wav,.webm' }],
      ['notes-list', { role: 'list' }],
      ['transfer-list', { role: 'list' }],
    ];
    for (const [id, expected] of attributes) {
      for (const [name, value] of Object.entries(expected)) {
        assert.equal(byId(id).getAttribute(name), value, `${id} ${name}`);
      }
    }
    const texts = [
      ['record-entry-label', '开始录音'],
      ['list-title', '最近'],
      ['note-count', '0 篇'],
      ['trash-selection-count', '选择笔记后批量处理'],
      ['trash-select-mode', '批量选择'],
      ['trash-purge-selected', '彻底删除所选'],
      ['sync-label', '仅保存在本机'],
      ['edited-time', '刚刚修改'],
      ['word-count', '0 字'],
      ['editor-status', '仅保存在本机'],
      ['format-heading', '标题'],
      ['note-share-description', '只在你选择操作后复制或导出，不会生成公开链接。Markdown 保留原文，图片仍在Orvane内查看。'],
      ['settings-title', '同步设置'],
      ['markdown-vault-status', '正在读取本地文件夹…'],
      ['current-version', '正在读取版本…'],
      ['update-status', '正在读取更新设置…'],
      ['save-settings', '保存并同步'],
      ['recording-timer', '00:00'],
      ['utility-title', '声音与文件'],
      ['postpone-update', '这次稍后更新'],
      ['startup-error-title', '暂时无法打开笔记'],
      ['startup-error-safety', '本机数据尚未完成打开，已停止新的写入。此页面不会删除、重建数据或更换同步配置。'],
    ];
    for (const [id, text] of texts) assert.equal(byId(id).textContent.trim(), text, id);
    assert.equal($('.editor-location span').textContent, '我的笔记');
    assert.equal($('.startup-error-diagnostic').textContent, '诊断编号：');
    assert.equal($('.brand-mark').getAttribute('aria-hidden'), 'true');
    assert.equal($('.brand-mark img').getAttribute('alt'), '');
    assert.equal($('.brand-mark img').getAttribute('src'), '/assets/orvane-icon-192.png');
    assert.equal($('.ai-access-card:not(#markdown-vault-card) code.ai-access-command').textContent, 'orvane --profile ai config import-desktop');
  });

  test('download links point at the service with this version', () => {
    const links = [...byId('app-downloads').querySelectorAll('a')].map((a) => ({
      text: a.textContent.trim(),
      label: a.getAttribute('aria-label'),
      title: a.getAttribute('title'),
      href: a.getAttribute('href'),
      download: a.getAttribute('download'),
      target: a.getAttribute('target'),
      rel: a.getAttribute('rel'),
    }));
    const common = { download: '', target: '_blank', rel: 'noopener noreferrer' };
    assert.deepEqual(links, [
      { text: '下载 Mac', label: '下载 Mac 客户端', title: 'Mac 通用版 · 支持 Apple 芯片与 Intel', href: 'https://orvane.app/downloads/Orvane-0.9.14-macOS-universal.dmg', ...common },
      { text: '下载安卓', label: '下载安卓客户端（OPPO）', title: '安卓 ARM64 安装包 · 适用于 OPPO', href: 'https://orvane.app/downloads/Orvane-0.9.14-Android-arm64-internal.apk', ...common },
      { text: 'Windows', label: '下载 Windows 客户端（公开测试版）', title: 'Windows 10 / 11 · 64 位公开测试版', href: 'https://orvane.app/downloads/Orvane-0.9.14-Windows-x64-setup.exe', ...common },
    ]);
    assert.equal(byId('app-downloads').getAttribute('aria-label'), '下载Orvane客户端');
  });
});

describe('web manifest', () => {
  test('holds the keys in order with the canvas colour and two icons', () => {
    const text = fs.readFileSync(path.join(repoRoot, 'web', 'manifest.webmanifest'), 'utf8');
    const manifest = JSON.parse(text);
    assert.deepEqual(Object.keys(manifest), ['name', 'short_name', 'description', 'lang', 'start_url', 'scope', 'display', 'orientation', 'background_color', 'theme_color', 'icons']);
    assert.equal(text.trimEnd(), JSON.stringify(manifest, null, 2), 'two-space indentation');
    assert.deepEqual(
      { ...manifest, icons: undefined },
      { name: 'Orvane Orvane', short_name: 'Orvane', description: '轻盈、本地优先、端到端加密的笔记。', lang: 'zh-CN', start_url: '/', scope: '/', display: 'standalone', orientation: 'any', background_color: '#f2f2f7', theme_color: '#f2f2f7', icons: undefined },
    );
    assert.deepEqual(manifest.icons, [
      { src: '/assets/orvane-icon-v3-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
      { src: '/assets/orvane-icon-v3-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
    ]);
  });

  test('the icons are PNG files of the stated sizes; the two 192-pixel icons are identical', () => {
    const size = (file) => {
      const bytes = fs.readFileSync(path.join(repoRoot, 'web', 'assets', file));
      assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], `${file} is a PNG`);
      return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
    };
    assert.deepEqual(size('orvane-icon-192.png'), [192, 192]);
    assert.deepEqual(size('orvane-icon-v3-192.png'), [192, 192]);
    assert.deepEqual(size('orvane-icon-v3-512.png'), [512, 512]);
    assert.ok(fs.readFileSync(path.join(repoRoot, 'web', 'assets', 'orvane-icon-192.png'))
      .equals(fs.readFileSync(path.join(repoRoot, 'web', 'assets', 'orvane-icon-v3-192.png'))));
  });
});
