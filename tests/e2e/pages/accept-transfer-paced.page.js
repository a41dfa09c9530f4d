// The station of the running app over a slow link (the server takes and
// gives chunk bodies at a set pace): a picked file's upload and then its
// download, each read off its card ten times a second. The bar never goes
// back and moves with the bytes, not only with the confirmed chunks, and
// the card names the time left. The download's save, which the dialog
// answers with the picked file itself, is refused as a taken name and said.
// Last, a file whose name ends in a dot is dropped beside a folder.
const cardOf = (id) => document.querySelector(`#transfer-list [data-transfer-id="${CSS.escape(id)}"]`);
const cards = () => [...document.querySelectorAll('#transfer-list [data-transfer-id]')];
const listText = () => `${$('utility-status')?.textContent} | ${cards().map((c) => c.textContent).join(' / ')}`;
const TAKEN = '这个文件名已被占用，未覆盖原有文件；请换一个新文件名另存';
const toasts = [];
new MutationObserver(() => toasts.push($('toast').textContent)).observe($('toast'), { childList: true, characterData: true, subtree: true });
let transferId = null;

// Reads the card's bar every 100 ms until `done` holds; answers the readings.
async function readBar(id, done, what) {
  const readings = [];
  const timer = setInterval(() => {
    const box = cardOf(id)?.querySelector('.transfer-progress');
    if (box) readings.push({ value: box.querySelector('progress').value, text: box.textContent });
  }, 100);
  try {
    await waitLong(done, what, 240000);
  } finally {
    clearInterval(timer);
  }
  return readings;
}

// In the moving stage (`label`): never back, and moving more often than the
// chunks alone would move it.
function checkReadings(all, label, chunks, what) {
  const readings = all.filter((reading) => reading.text.startsWith(`${label} · `));
  const values = readings.map((reading) => reading.value);
  const back = values.findIndex((value, i) => i > 0 && value < values[i - 1]);
  assert.equal(back, -1, `${what}: the bar went back at reading ${back}: ${values.join(',')}`);
  const moves = values.filter((value, i) => i > 0 && value > values[i - 1]).length;
  assert.ok(moves > chunks + 1, `${what}: ${moves} moves over ${values.length} readings: ${values.join(',')}`);
  assert.ok(readings.some((reading) => /剩余 约 \d+ (秒|分钟)/.test(reading.text)),
    `${what}: no time left shown: ${[...new Set(readings.map((reading) => reading.text))].join(' / ')}`);
  log(`${what} ${values.length} readings, ${moves} moves`);
}

step('a paced upload moves its bar forward with the bytes', async () => {
  await closeSettingsIfOpen();
  await waitLong(() => $('transfer-list').textContent.includes('中转站现在是空的。'), 'the started station');
  $('open-transfers').click();
  await waitFor(() => $('utility-dialog').open, 'the open station');
  $('pick-transfer').click();
  const card = await waitLong(() => cards()[0], () => `a card (${listText()})`);
  transferId = card.dataset.transferId;
  const readings = await readBar(transferId, () => cardOf(transferId)?.querySelector('[data-action="download"]'),
    () => `the uploaded card (${listText()})`);
  checkReadings(readings, '上传中', PARAMS.chunks, 'upload');
});

step('a paced download moves its bar forward with the bytes, and its save onto a taken name is said', async () => {
  cardOf(transferId).querySelector('[data-action="download"]').click();
  const readings = await readBar(transferId, () => cardOf(transferId)?.querySelector('[data-action="save"]'),
    () => `the verified download (${listText()})`);
  checkReadings(readings, '下载中', PARAMS.chunks, 'download');
  await waitLong(() => toasts.includes(TAKEN), () => `the refused save said (${listText()})`);
  assert.ok(cardOf(transferId).textContent.includes(TAKEN), listText());
  assert.equal(cardOf(transferId).querySelector('[data-action="save"]').textContent, '另存文件');
});

// A file whose name ends in a dot (which other systems cannot store) is
// taken as it is, beside the folder dropped with it.
step('a dropped file whose name ends in a dot arrives beside the dropped folder', async () => {
  await window.__ORVANE_SHELL__.invoke('native_test_drag', { request: { paths: [PARAMS.dotted, PARAMS.folder] } });
  const cardNamed = (name) => cards().find((card) => card.querySelector('.transfer-name')?.textContent === name);
  for (const name of [PARAMS.dottedName, `${PARAMS.folderName}.zip`]) {
    await waitLong(() => cardNamed(name)?.querySelector('[data-action="download"]'), () => `${name} sent (${listText()})`, 180000);
  }
  assert.ok(!toasts.some((text) => text.includes('不兼容')), toasts.join(' / '));
});
