import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import {
  checkMarkdownBody,
  checkMarkdownNoteId,
  checkRelativeMarkdownPath,
  cleanAutoTitle,
  decodeNoteIdMarker,
  duplicateFileName,
  encodeNoteIdMarker,
  fileNameFromTitle,
  fileTextHash,
  formatMarkdownFile,
  frontMatterLength,
  legacyManagedName,
  managedNameForNote,
  matchScannedFiles,
  mergeMarkdownText,
  parseMarkdownFile,
  titleFromBody,
  toCrlf,
  truncateUtf8,
  usesCrlf,
} from '../../../web/markdown/file-codec.js';

const IMAGE = '![图](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const ID = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const marker = (id) => `<!-- orvane:v1:${Buffer.from(id, 'utf8').toString('base64url')} -->`;
const bytes = (text) => Buffer.byteLength(text, 'utf8');

function throwsCode(fn, code) {
  assert.throws(fn, (error) => {
    assert.equal(error.code, code);
    return true;
  });
}

describe('file text and marker', () => {
  test('an empty body is a line break, the marker line and a line break', () => {
    const text = formatMarkdownFile({ id: ID, body: '' });
    assert.equal(text, `\n${marker(ID)}\n`);
    assert.deepEqual(parseMarkdownFile(text), { noteId: ID, body: '', crlf: false });
  });

  test('format and parse give back the id and body', () => {
    const cases = [
      [ID, '# 会议纪要\n\n正文'],
      ['a', 'ends with a line break\n'],
      ['笔记:1', 'windows\r\nlines\r\n'],
      ['😀'.repeat(200), `${IMAGE}\n`],
      // A marker-like line inside the body stays text.
      ['x', `${marker('other')}\nbody\n${marker('y')}`],
    ];
    for (const [id, body] of cases) {
      assert.deepEqual(parseMarkdownFile(formatMarkdownFile(id, body)), { noteId: id, body, crlf: false });
    }
  });

  test('markers at both ends, at the start, with CRLF, without a final line break', () => {
    const cases = [
      [`${marker('start')}\nbody\n${marker('end')}\n`, 'end', `${marker('start')}\nbody`],
      [`${marker('start')}\r\nbody\n`, 'start', 'body\n'],
      [`body\n${marker('end')}\r\n`, 'end', 'body'],
      [`body\n${marker('end')}`, null, `body\n${marker('end')}`],
      [`${marker('only')}\n`, 'only', ''],
      ['plain text', null, 'plain text'],
      [`body\n${marker('end')} \n`, null, `body\n${marker('end')} \n`],
    ];
    for (const [text, noteId, body] of cases) {
      assert.deepEqual(parseMarkdownFile(text), { noteId, body, crlf: false }, JSON.stringify(text));
    }
  });

  test('a file whose lines all end with CRLF reads as the same text with LF, and writes back the same bytes', () => {
    const cases = [
      // As an editor that converted the whole file leaves it.
      [`# Plan\r\n\r\nstep one\r\nstep two\r\n${marker(ID)}\r\n`, ID, '# Plan\n\nstep one\nstep two'],
      [`${marker(ID)}\r\nfirst\r\nsecond\r\n`, ID, 'first\nsecond\n'],
      ['no marker\r\nat all\r\n', null, 'no marker\nat all\n'],
      // A lone CR stays text; CR CR LF keeps its first CR.
      [`a\rb\r\r\nc\r\n${marker(ID)}\r\n`, ID, 'a\rb\r\nc'],
    ];
    for (const [text, noteId, body] of cases) {
      assert.deepEqual(parseMarkdownFile(text), { noteId, body, crlf: true }, JSON.stringify(text));
      if (noteId !== null && text.endsWith(`${marker(ID)}\r\n`)) assert.equal(toCrlf(formatMarkdownFile(noteId, body)), text);
    }
    for (const body of ['', 'one line', 'two\nlines\n', 'kept\r\nCRLF inside', 'lone\rCR']) {
      const text = toCrlf(formatMarkdownFile(ID, body));
      assert.equal(usesCrlf(text), true);
      assert.deepEqual(parseMarkdownFile(text), { noteId: ID, body, crlf: true }, JSON.stringify(body));
    }
  });

  test('the end marker is found after CRLF as after LF in a file that mixes both', () => {
    const cases = [
      [`one\ntwo\r\n${marker(ID)}\n`, 'one\ntwo'],
      [`one\r\ntwo\n${marker(ID)}\r\n`, 'one\r\ntwo'],
      [`one\r\ntwo\r\n${marker(ID)}\n`, 'one\r\ntwo'],
    ];
    for (const [text, body] of cases) {
      assert.equal(usesCrlf(text), false, JSON.stringify(text));
      assert.deepEqual(parseMarkdownFile(text), { noteId: ID, body, crlf: false }, JSON.stringify(text));
    }
    assert.equal(usesCrlf('no line break'), false);
  });

  test('fileTextHash is the SHA-256 of the UTF-8 text, as the native side reports it', async () => {
    const text = formatMarkdownFile(ID, '会议纪要\n正文');
    assert.equal(await fileTextHash(text), createHash('sha256').update(text, 'utf8').digest('hex'));
  });

  test('payloads that are not the canonical encoding of a usable id are ignored', () => {
    assert.equal(decodeNoteIdMarker('YQ'), 'a');
    const cases = [
      'YR', // bits after the last byte
      'YQA', // two bytes: "a" and 0, a control character
      'YQ=',
      'Y',
      'YWJjZ', // remainder 1
      Buffer.from('   ').toString('base64url'), // blank id
      Buffer.from([0xff, 0xfe]).toString('base64url'), // not UTF-8
      Buffer.from('a'.repeat(201)).toString('base64url'), // 201 code points
      'A'.repeat(1068),
    ];
    for (const payload of cases) {
      assert.equal(decodeNoteIdMarker(payload), null, payload);
      const text = `body\n<!-- orvane:v1:${payload} -->\n`;
      assert.deepEqual(parseMarkdownFile(text), { noteId: null, body: text, crlf: false }, payload);
    }
    assert.equal(decodeNoteIdMarker(encodeNoteIdMarker('😀'.repeat(200))), '😀'.repeat(200));
  });

  test('note ids that cannot be written into a file', () => {
    for (const id of ['a'.repeat(201), '   ', '', 'a\nb', 'tab\there', 'lone\ud800', 7, null]) {
      throwsCode(() => encodeNoteIdMarker(id), 'invalid_markdown_id');
      throwsCode(() => formatMarkdownFile({ id, body: 'body' }), 'invalid_markdown_id');
    }
    assert.equal(checkMarkdownNoteId('a'.repeat(200)), 'a'.repeat(200));
    assert.equal(checkMarkdownNoteId(' padded '), ' padded ');
  });

  test('size limits: the file before anything else, then the body', () => {
    throwsCode(() => parseMarkdownFile('a'.repeat(2_000_001)), 'markdown_too_large');
    throwsCode(() => parseMarkdownFile(`${'é'.repeat(1_000_000)}x`), 'markdown_too_large');
    const largest = 'a'.repeat(1_124_968);
    assert.equal(checkMarkdownBody(largest), largest);
    const file = formatMarkdownFile(ID, largest);
    assert.ok(bytes(file) < 2_000_000);
    assert.equal(parseMarkdownFile(file).body, largest);
    const over = 'a'.repeat(1_124_969);
    throwsCode(() => checkMarkdownBody(over), 'payload_too_large');
    throwsCode(() => formatMarkdownFile(ID, over), 'payload_too_large');
    throwsCode(() => parseMarkdownFile(`${over}\n${marker(ID)}\n`), 'payload_too_large');
    throwsCode(() => checkMarkdownBody(undefined), 'payload_too_large');
    // Multi-byte text counts in UTF-8 bytes.
    throwsCode(() => checkMarkdownBody('中'.repeat(374_990)), 'payload_too_large');
    assert.ok(checkMarkdownBody('中'.repeat(374_989)));
  });
});

describe('titles and file names', () => {
  test('file names from first lines', async () => {
    const cases = [
      ['# 会议纪要\n正文', '会议纪要.md'],
      ['一'.repeat(25), '未命名笔记.md'],
      ['一'.repeat(24), `${'一'.repeat(24)}.md`],
      ['con', '笔记 con.md'],
      ['LPT9.txt', '笔记 LPT9.txt.md'],
      ['a/b', 'a b.md'],
      [IMAGE, '图片笔记.md'],
      [`\n  ${IMAGE}  \n\n`, '图片笔记.md'],
      ['. . .', '未命名笔记.md'],
      ['', '未命名笔记.md'],
      ['新笔记', '未命名笔记.md'],
      ['## Untitled Note', '未命名笔记.md'],
      ['未命名笔记', '未命名笔记.md'],
      ['[todo] list', '未命名笔记.md'],
      ['a  <b>  "c"?', 'a b c.md'],
      ['...hidden.', 'hidden.md'],
      ['---\ntitle: x\n---\n# Real title', 'Real title.md'],
      [`${IMAGE} Trip\nmore`, 'Trip.md'],
      ['Cafe\u0301', 'Café.md'],
      ['zero\u200bwidth', '未命名笔记.md'],
    ];
    for (const [body, name] of cases) {
      assert.equal(await managedNameForNote({ id: ID, body }), name, JSON.stringify(body));
    }
  });

  test('key-like titles never become names', async () => {
    const secrets = [
      'sk-abcdefghijklmnop1234',
      'my key: sk-ant-api03-abcdefghijklmnopqrstuvwx',
      'gsk_x gsk-ABCDEFGHIJKLMNOP',
      'xai-0123456789abcdefXYZ',
      'ovk1.AAAAAAAAAAAAAAAAAAAAAAAAAAAA',
      'vault oxk1.abcdefghijklmnopqrstuvwxyz',
    ];
    for (const line of secrets) {
      assert.equal(titleFromBody(`${line}\nbody`), null, line);
      assert.equal(await managedNameForNote({ id: ID, body: line }), '未命名笔记.md', line);
      throwsCode(() => cleanAutoTitle(line), 'invalid_auto_title');
    }
    // Short or embedded look-alikes are ordinary words.
    assert.equal(cleanAutoTitle('task-list'), 'task-list');
    assert.equal(cleanAutoTitle('sk-short'), 'sk-short');
  });

  test('cleanAutoTitle refuses what a title cannot carry', () => {
    for (const line of ['a\rb', 'a\nb', 'soft\u00adhyphen', 'lone\udc00', '', ' . ', 'new note', '{x}', 'a`b', '一'.repeat(25), 3]) {
      throwsCode(() => cleanAutoTitle(line), 'invalid_auto_title');
    }
    assert.equal(cleanAutoTitle('  ###   Plan:  Q3 '), 'Plan Q3');
    assert.equal(cleanAutoTitle('aux'), '笔记 aux');
  });

  test('duplicate names keep within the limits', () => {
    assert.equal(duplicateFileName('会议纪要.md', 2), '会议纪要 (2).md');
    const title = 'あ'.repeat(24);
    assert.equal(duplicateFileName(`${title}.md`, 2), `${'あ'.repeat(20)} (2).md`);
    assert.equal(duplicateFileName('a.md', 1_000_000), 'a (1000000).md');
    for (const [name, n] of [['a.txt', 1], ['a/b.md', 1], ['a\\b.md', 1], ['a\u0001.md', 1], ['a.md', 0],
      ['a.md', 1_000_001], ['a.md', 1.5], [null, 1]]) {
      throwsCode(() => duplicateFileName(name, n), 'invalid_markdown_path');
    }
  });

  test('names stay within 120 bytes and cut between code points', () => {
    // Each of these code points takes four bytes; the combining marks do not compose.
    const wide = '𠀀'.repeat(24);
    assert.equal(fileNameFromTitle(wide), `${wide}.md`);
    const marks = 'a\u0301\u0302\u0303'.repeat(6);
    const name = fileNameFromTitle(marks.repeat(2), ' (12)');
    assert.ok(bytes(name) <= 120);
    assert.equal(fileNameFromTitle('   '), '未命名笔记.md');
    assert.equal(truncateUtf8('a😀b', 4), 'a');
    assert.equal(truncateUtf8('a😀b', 5), 'a😀');
    assert.equal(truncateUtf8('中文', 5), '中');
  });

  test('legacy managed names', async () => {
    const hash = (id) => createHash('sha256').update(id, 'utf8').digest('hex').slice(0, 20);
    assert.equal(await legacyManagedName({ id: ID, body: '  ## 会议纪要 \n正文' }), `会议纪要--${hash(ID)}.md`);
    assert.equal(await legacyManagedName({ id: 'n', body: `${IMAGE}\n\n` }), `未命名笔记--${hash('n')}.md`);
    assert.equal(await legacyManagedName({ id: 'n', body: 'nul' }), `笔记 nul--${hash('n')}.md`);
    const long = await legacyManagedName({ id: 'n', body: '长'.repeat(100) });
    assert.equal(long, `${'长'.repeat(51)}--${hash('n')}.md`);
    assert.ok(bytes(long) <= 180);
  });

  test('front matter', () => {
    const cases = [
      ['---\na: 1\n---\nbody', 13],
      ['\ufeff---\r\na: 1\r\n...', 15],
      ['---\n\n---\n', 9],
      ['---\n---\n', 0],
      ['--- \na\n---\n', 0],
      ['body\n---\na\n---\n', 0],
    ];
    for (const [text, length] of cases) assert.equal(frontMatterLength(text), length, JSON.stringify(text));
  });
});

describe('paths and scanned files', () => {
  test('relative paths', () => {
    for (const path of ['a.md', 'dir/a.md', '.hidden.md', 'a/..b.md']) assert.equal(checkRelativeMarkdownPath(path), path);
    for (const path of ['', '/a.md', 'a/', 'a//b.md', './a.md', 'a/../b.md', 'a\\b.md', 'a\u0000.md', 'a\ud800.md', 5]) {
      throwsCode(() => checkRelativeMarkdownPath(path), 'invalid_markdown_path');
    }
  });

  test('two copies with the same marker: the indexed one keeps the id', () => {
    const files = [{ path: 'a copy.md', noteId: 'n1' }, { path: 'b.md', noteId: 'n1' }];
    const { matches, missing } = matchScannedFiles(files, [{ path: 'b.md', noteId: 'n1' }]);
    assert.deepEqual(matches, [
      { path: 'a copy.md', noteId: null, reason: 'duplicate-id', sourceNoteId: 'n1' },
      { path: 'b.md', noteId: 'n1', reason: 'same-path' },
    ]);
    assert.deepEqual(missing, []);
  });

  test('two copies with no indexed path: the alphabetically first wins', () => {
    const files = [{ path: 'b.md', noteId: 'n1' }, { path: 'B.md', noteId: 'n1' }, { path: 'a.md', noteId: 'n1' }];
    const { matches, missing } = matchScannedFiles(files, [{ path: 'gone.md', noteId: 'n1' }]);
    assert.deepEqual(matches.map((match) => [match.path, match.reason, match.noteId]), [
      ['b.md', 'duplicate-id', null],
      ['B.md', 'renamed', 'n1'],
      ['a.md', 'duplicate-id', null],
    ]);
    assert.deepEqual(missing, []);
  });

  test('reasons and missing entries', () => {
    const entries = [
      { path: 'kept.md', noteId: 'kept' },
      { path: 'old.md', noteId: 'moved' },
      { path: 'hand.md', noteId: 'hand' },
      { path: 'lost.md', noteId: 'lost' },
    ];
    const files = [
      { path: 'kept.md', noteId: 'kept' },
      { path: 'new name.md', noteId: 'moved' },
      { path: 'hand.md', noteId: null },
      { path: 'stranger.md', noteId: null },
      { path: 'sub/fresh.md', noteId: 'fresh' },
      // A file at an indexed path whose marker names another note: the marker wins.
      { path: 'old.md', noteId: 'other' },
    ];
    const { matches, missing } = matchScannedFiles(files, entries);
    assert.deepEqual(matches.map((match) => [match.path, match.reason, match.noteId]), [
      ['kept.md', 'same-path', 'kept'],
      ['new name.md', 'renamed', 'moved'],
      ['hand.md', 'same-path', 'hand'],
      ['stranger.md', 'unidentified', null],
      ['sub/fresh.md', 'id', 'fresh'],
      ['old.md', 'id', 'other'],
    ]);
    assert.deepEqual(missing, [{ path: 'lost.md', noteId: 'lost' }]);
  });

  test('refused inputs', () => {
    throwsCode(() => matchScannedFiles([], [{ path: 'a.md', noteId: 'x' }, { path: 'a.md', noteId: 'y' }]),
      'ambiguous_markdown_mapping');
    throwsCode(() => matchScannedFiles([], [{ path: 'a.md', noteId: 'x' }, { path: 'b.md', noteId: 'x' }]),
      'ambiguous_markdown_mapping');
    throwsCode(() => matchScannedFiles([{ path: 'a.md', noteId: null }, { path: 'a.md', noteId: null }], []),
      'duplicate_markdown_path');
    throwsCode(() => matchScannedFiles([{ path: '../a.md', noteId: null }], []), 'invalid_markdown_path');
    throwsCode(() => matchScannedFiles([{ path: 'a.md', noteId: ' ' }], []), 'invalid_markdown_id');
    assert.throws(() => matchScannedFiles(null, []), TypeError);
  });
});

describe('merge of file contents', () => {
  test('cases of the three-way merge', () => {
    const base = 'title\n\nfirst line\n\nlast line';
    const cases = [
      [base, 'title\n\nfirst line!\n\nlast line', 'title\n\nfirst line\n\nlast line?', true,
        'title\n\nfirst line!\n\nlast line?', 'non-overlapping-edits'],
      [base, 'title\n\nfirst LINE\n\nlast line', 'title\n\nfirst row\n\nlast line', false, undefined, 'overlapping-edits'],
      [null, 'a', 'b', false, undefined, 'missing-base'],
      [base, base, 'changed', true, 'changed', 'remote-only'],
    ];
    for (const [b, local, remote, clean, text, reason] of cases) {
      const result = mergeMarkdownText(b, local, remote);
      assert.equal(result.clean, clean);
      assert.equal(result.reason, reason);
      assert.equal(result.text, text);
    }
  });

  test('every text is held to the body limit', () => {
    const over = 'a'.repeat(1_124_969);
    throwsCode(() => mergeMarkdownText('a', 'a', over), 'payload_too_large');
    throwsCode(() => mergeMarkdownText(over, 'a', 'b'), 'payload_too_large');
    throwsCode(() => mergeMarkdownText('a', 7, 'b'), 'payload_too_large');
  });
});
