// Screens as WebKit draws them, real keys and clicks: the search field has one
// clear button (WebKit's own stays hidden), the pairing dialog holds its
// parts without empty bands, and no text calls this Linux computer a Mac.
// `$`, `control` and `click` come from the preludes.

test('the search field has one clear button: a click where WebKit draws its own leaves the text', async () => {
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await control('/key', { keys: ['Escape'] });
  await waitFor(() => $('settings-overlay').hidden, 'the settings to close');
  await control('/key', { keys: ['ctrl+k'] });
  await waitFor(() => document.activeElement === $('search'), 'the search field focused');
  await control('/type', { text: 'milk' });
  await waitFor(() => $('search').value === 'milk', 'the typed search');
  // WebKit's cancel button sits at the end of the field's text box.
  const box = $('search').getBoundingClientRect();
  const end = box.right - parseFloat(getComputedStyle($('search')).paddingRight);
  await control('/click', { x: Math.round(end - 8), y: Math.round(box.top + box.height / 2) });
  await control('/type', { text: 'y' });
  await waitFor(() => $('search').value === 'milky', 'the text kept and typed on');
  assert.equal($('clear-search').hidden, false);
  await click($('clear-search'));
  await waitFor(() => $('search').value === '', 'our clear button to clear');
});

test('the pairing dialog fits its parts: each about as tall as its text, no band wider than the gap between them', async () => {
  await click($('settings-button'));
  await waitFor(() => $('settings-overlay').hidden === false, 'the settings overlay');
  await click($('pair-connect-device'));
  const dialog = await waitFor(() => ($('device-pairing')?.open ? $('device-pairing') : null), 'the pairing dialog');
  const name = (part) => part.dataset.pair || part.className || part.tagName;
  const parts = [...dialog.children].filter((part) => part.getClientRects().length > 0
    && getComputedStyle(part).position !== 'absolute');
  assert.ok(parts.length >= 5, `${parts.length} parts`);
  for (const part of parts.filter((element) => /^(P|H2)$/.test(element.tagName))) {
    const text = document.createRange();
    text.selectNodeContents(part);
    // Line height adds a little around the glyphs, a stretched row much more.
    const spare = part.getBoundingClientRect().height - text.getBoundingClientRect().height;
    assert.ok(spare <= 8, `${name(part)} is ${spare}px taller than its text`);
  }
  // The gap, and a heading's own small margin.
  const most = parseFloat(getComputedStyle(dialog).rowGap) + 6;
  for (let i = 1; i < parts.length; i++) {
    const band = parts[i].getBoundingClientRect().top - parts[i - 1].getBoundingClientRect().bottom;
    assert.ok(band <= most, `${band}px between ${name(parts[i - 1])} and ${name(parts[i])}`);
  }
  const padding = parseFloat(getComputedStyle(dialog).paddingBottom);
  const under = dialog.getBoundingClientRect().bottom - parts[parts.length - 1].getBoundingClientRect().bottom;
  assert.ok(under <= padding + 1, `${under}px under the last part`);
});

// The text WebKit draws inside `root` (hidden parts left out).
function drawnText(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let text = '';
  while (walker.nextNode()) {
    if (walker.currentNode.parentElement.getClientRects().length > 0) text += walker.currentNode.textContent;
  }
  return text;
}

test('the settings and the recording notice call this computer 这台电脑, never a Mac; the processing Mac keeps its name', async () => {
  $('device-pairing').querySelector('[data-pair="close"]').click();
  await waitFor(() => !$('device-pairing').open, 'the pairing dialog to close');
  const settings = drawnText($('settings-overlay'));
  assert.ok(settings.includes('AI / CLI 接入') && settings.includes('应用更新'), settings);
  assert.ok(!/Mac/.test(settings), settings);
  assert.equal(document.querySelector('.ai-access-local').textContent,
    '在这台电脑上推荐运行以下授权命令，只读导入已保存的同步配置，无需把密钥发给 AI：');
  await waitFor(async () => {
    $('copy-ai-command').scrollIntoView({ block: 'center' });
    await sleep(100);
    const box = $('copy-ai-command').getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  }, 'the copy button in view');
  await click($('copy-ai-command'));
  await waitFor(() => $('ai-access-status').textContent !== '', 'the copy of the command');
  assert.equal($('ai-access-status').textContent, '已复制本机授权命令，不包含密钥。仅在你信任的电脑上运行。');
  const notice = $('recording-notice').textContent;
  assert.ok(/应用退出或这台电脑睡眠时不能继续录音。$/.test(notice), notice);
  assert.ok(!/Mac/.test(notice.replaceAll('Mac mini 处理主机', '')), notice);
  $('ai-access-status').scrollIntoView({ block: 'center' });
});
