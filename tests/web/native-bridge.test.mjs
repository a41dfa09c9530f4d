import { test, describe, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  NativeBridge,
  TransferError,
  NATIVE_ERROR_TEXTS,
  NATIVE_FALLBACK_CODE,
  NATIVE_FALLBACK_TEXT,
  matchNativeError,
} from '../../web/shell/native-bridge.js';

const FALLBACK_TEXT = '设备操作未完成，请检查权限和剩余存储空间';

// The codes of the bridge's table, in the order the table keeps them.
const TABLE_CODES = [
  'native_recording_unsupported', 'recording_permission_denied', 'microphone_permission_required',
  'microphone_unavailable', 'native_recording_start_failed',
  'markdown_open_expired', 'markdown_open_changed', 'markdown_open_invalid', 'markdown_too_large',
  'markdown_invalid_utf8', 'markdown_default_failed', 'markdown_open_unsupported', 'markdown_open_unavailable',
  'markdown_open_ticket_expired', 'markdown_open_ticket_invalid', 'markdown_open_invalid_selection',
  'markdown_open_window_not_allowed', 'markdown_changed', 'markdown_file_too_large', 'markdown_invalid_path',
  'markdown_root_changed', 'markdown_config_invalid', 'markdown_default_handler_unavailable',
  'markdown_default_handler_requires_installed_app', 'markdown_default_handler_not_changed',
  'recording_state_unavailable', 'no_active_recording', 'native_file_cancelled', 'file_picker_busy',
  'recording_cancelled', 'recording_shortcut_expired', 'recording_capture_pending',
  'recording_photo_permission_required', 'recording_photo_unavailable', 'recording_photo_source_changed',
  'recording_photo_requires_active_recording', 'recording_photo_limit', 'recording_photo_too_large',
  'invalid_recording_photo', 'photo_compression_failed', 'recording_photo_memory_unavailable',
  'recording_not_a_draft', 'recording_target_not_owned',
  'recording_source_permission_required', 'recording_source_unavailable', 'recording_source_changed',
  'recording_source_item_not_found', 'recording_source_limit', 'recording_source_symlink_rejected',
  'background_notification_required', 'background_start_not_allowed', 'background_time_limit',
  'upload_scope_mismatch', 'upload_invalid_request', 'upload_task_conflict', 'upload_not_terminal',
  'upload_task_not_found', 'download_scope_mismatch', 'native_download_queue_full',
  'native_download_not_complete', 'transfer_expired', 'transfer_checksum_failed',
  'folder_invalid_path', 'folder_path_invalid', 'folder_invalid_metadata', 'folder_invalid_root',
  'folder_tree_invalid', 'folder_permission_required', 'folder_source_cycle', 'folder_archive_target_invalid',
  'folder_cancelled', 'folder_storage_unavailable', 'folder_limit_invalid', 'folder_required',
  'folder_entry_limit', 'folder_depth_limit', 'folder_size_limit', 'folder_source_changed',
  'folder_source_unavailable', 'folder_symlink_rejected', 'folder_special_file_rejected',
  'folder_path_collision', 'folder_archive_length_invalid',
  'drop_selection_limit', 'drop_queue_full', 'drop_ticket_invalid', 'drop_ticket_expired',
  'drop_window_not_allowed', 'drop_state_unavailable', 'native_drop_unsupported', 'native_folders_unsupported',
];

// Texts fixed for particular codes.
const FIXED_TEXTS = [
  [['native_recording_unsupported'], '此端暂不支持原生录音，可以导入录音文件'],
  [['markdown_open_unsupported'], '此设备暂不支持直接打开 Markdown 文件'],
  [['native_drop_unsupported'], '此端暂不支持系统拖入，请使用选择文件或上传文件夹'],
  [['native_folders_unsupported'], '此端暂不支持文件夹选择，可先打包为 ZIP 后上传'],
  [['markdown_open_window_not_allowed'], '请在Orvane主窗口中打开笔记'],
  [['drop_window_not_allowed'], '请把文件拖到Orvane主窗口'],
  [['recording_photo_limit'], '每次录音最多 20 张照片，可以先删除不需要的'],
  [['recording_source_limit'], '最多连接 20 个录音目录，请先移除不使用的来源'],
  [['folder_entry_limit'], '文件夹项目过多，最多支持 10000 项，请分批上传'],
  [['folder_depth_limit'], '文件夹层级太深，最多支持 32 层'],
  [['folder_size_limit'], '文件夹打包后或这一批拖入的内容必须小于 2 GB，请分批上传'],
  [['drop_selection_limit'], '一次最多拖入 128 个文件或文件夹，请分批上传'],
  [['drop_queue_full'], '拖入任务较多，请等待当前整理完成后再试'],
  [['native_download_queue_full'], '下载队列已满，请先完成或暂停现有任务'],
  [['drop_ticket_expired'], '等待时间较长，请重新拖入文件或文件夹'],
  [['markdown_open_expired', 'markdown_open_ticket_expired'], '打开确认已过期，请重新点开笔记'],
  [['markdown_open_changed', 'markdown_changed'], '笔记文件已变化，请刷新后重试'],
  [['markdown_too_large', 'markdown_file_too_large'], '这份 Markdown 文件过大，未打开'],
  [['folder_invalid_path', 'folder_path_invalid'], '文件夹含不兼容的路径名称，请调整后重试；原文件未修改'],
  [['folder_invalid_root', 'folder_tree_invalid'], '请选择一个可读取的实际文件夹'],
  [['native_file_cancelled'], '已取消选择文件'],
  [['folder_cancelled'], '已取消整理文件夹，原文件未修改'],
  [['file_picker_busy'], '另一个系统选择窗口尚未关闭'],
  [['recording_cancelled'], '这次录音已放弃，没有上传'],
  [['transfer_expired'], '云端文件已到期或删除，未把不完整文件当作下载成功'],
  [['transfer_checksum_failed'], '下载分块校验失败，未导出不完整文件'],
  [['recording_permission_denied'], '请在系统设置中允许Orvane使用麦克风和显示录音通知'],
  [['recording_target_not_owned'], '未删除文件：它不属于这次Orvane录音'],
];

describe('code table', () => {
  test('holds exactly the 91 codes, in order', () => {
    assert.equal(TABLE_CODES.length, 91);
    assert.deepEqual(Object.keys(NATIVE_ERROR_TEXTS), TABLE_CODES);
  });

  test('fixed texts are used as given', () => {
    for (const [codes, text] of FIXED_TEXTS) {
      for (const code of codes) assert.equal(NATIVE_ERROR_TEXTS[code], text, code);
    }
  });

  test('only the five pairs share a text', () => {
    const byText = new Map();
    for (const [code, text] of Object.entries(NATIVE_ERROR_TEXTS)) {
      byText.set(text, [...(byText.get(text) ?? []), code]);
    }
    const shared = [...byText.values()].filter((codes) => codes.length > 1);
    const pairs = FIXED_TEXTS.filter(([codes]) => codes.length > 1).map(([codes]) => codes);
    assert.deepEqual(shared.sort(), pairs.sort());
  });

  test('every code is snake_case without a colon and every text is one Chinese sentence', () => {
    for (const [code, text] of Object.entries(NATIVE_ERROR_TEXTS)) {
      assert.match(code, /^[a-z][a-z0-9]*(_[a-z0-9]+)+$/, code);
      assert.match(text, /\p{Script=Han}/u, code);
      assert.doesNotMatch(text, /[。.!！\n]/, code);
      assert.ok(text.length <= 48, code);
      assert.notEqual(text, FALLBACK_TEXT, code);
    }
    assert.equal(Object.hasOwn(NATIVE_ERROR_TEXTS, 'native_operation_failed'), false);
  });

  test('is constant', () => {
    assert.ok(Object.isFrozen(NATIVE_ERROR_TEXTS));
    assert.throws(() => {
      'use strict';
      NATIVE_ERROR_TEXTS.drop_queue_full = 'x';
    }, TypeError);
  });

  test('fallback constants', () => {
    assert.equal(NATIVE_FALLBACK_CODE, 'native_operation_failed');
    assert.equal(NATIVE_FALLBACK_TEXT, FALLBACK_TEXT);
  });
});

describe('matching an error', () => {
  const fallback = { code: 'native_operation_failed', text: FALLBACK_TEXT };
  const entry = (code) => ({ code, text: NATIVE_ERROR_TEXTS[code] });

  const cases = [
    // exact codes and codes with a detail
    ['exact code', 'drop_ticket_expired', entry('drop_ticket_expired')],
    ['code with ": detail"', 'drop_ticket_expired: ticket abc', entry('drop_ticket_expired')],
    ['code with ":" and no space', 'drop_ticket_expired:x', entry('drop_ticket_expired')],
    ['code with a Chinese detail', 'folder_path_invalid: 名称含不支持的字符', entry('folder_path_invalid')],
    ['code with an empty detail', 'transfer_expired:', entry('transfer_expired')],
    ['detail holding another code', 'folder_required: drop_queue_full', entry('folder_required')],
    ['longer code is its own entry', 'markdown_open_invalid_selection', entry('markdown_open_invalid_selection')],
    ['shorter code of that pair', 'markdown_open_invalid', entry('markdown_open_invalid')],
    ['longer code with a detail', 'markdown_open_invalid_selection: x', entry('markdown_open_invalid_selection')],
    // near misses
    ['code followed by other characters', 'drop_ticket_expiredx', fallback],
    ['code followed by an underscore', 'markdown_open_invalid_path', fallback],
    ['code followed by a space', 'drop_ticket_expired detail', fallback],
    ['code with a space before the colon', 'drop_ticket_expired : x', fallback],
    ['leading space', ' drop_ticket_expired', fallback],
    ['trailing newline', 'drop_ticket_expired\n', fallback],
    ['upper case', 'DROP_TICKET_EXPIRED', fallback],
    ['part of a code', 'drop_ticket', fallback],
    ['code inside a longer text', 'error: drop_ticket_expired', fallback],
    ['empty text', '', fallback],
    ['colon alone', ':', fallback],
    // codes the table does not know
    ['native code outside the table', 'invalid_file_handle', fallback],
    ['another native code outside the table', 'native_file_lock_failed: busy', fallback],
    ['the fallback code itself', 'native_operation_failed', fallback],
    ['web-side default code', 'transfer_error', fallback],
    ['object property names', 'constructor', fallback],
    ['prototype name', '__proto__', fallback],
    ['method name with a detail', 'toString: x', fallback],
    // the shell's own texts
    ['unknown command', 'Command native_nothing not found', fallback],
    ['malformed arguments', 'invalid args `request` for command `native_file_read`: missing field `handle`', fallback],
    // rejection values that are not strings
    ['object with a code', { code: 'transfer_expired' }, entry('transfer_expired')],
    ['object with a code and a detail', { code: 'drop_queue_full: 3' }, entry('drop_queue_full')],
    ['Error with a code', Object.assign(new Error('x'), { code: 'file_picker_busy' }), entry('file_picker_busy')],
    ['TransferError from elsewhere', new TransferError('x', 'folder_cancelled'), entry('folder_cancelled')],
    ['object with a numeric code', { code: 7 }, fallback],
    ['object with an object code', { code: { code: 'transfer_expired' } }, fallback],
    ['object with a message only', { message: 'transfer_expired' }, fallback],
    ['Error whose message is a code', new Error('transfer_expired'), fallback],
    ['String object', new String('transfer_expired'), fallback],
    ['null', null, fallback],
    ['undefined', undefined, fallback],
    ['number', 42, fallback],
    ['an export onto a taken name', 'native_file: File exists', { code: 'native_file', text: '这个文件名已被占用，未覆盖原有文件；请换一个新文件名另存' }],
    ['the same as an object', { code: 'native_file: File exists' }, { code: 'native_file', text: '这个文件名已被占用，未覆盖原有文件；请换一个新文件名另存' }],
    ['a picked pipe or device', 'native_file: not a regular file',
      { code: 'native_file', text: '所选的不是普通文件（可能是管道或设备），未读取；请选择普通文件，原文件未修改' }],
    ['another file error', 'native_file: Permission denied', fallback],
  ];

  for (const [name, error, expected] of cases) {
    test(name, () => {
      assert.deepEqual(matchNativeError(error), expected);
    });
  }

  test('every table code matches itself, bare and with a detail', () => {
    for (const code of TABLE_CODES) {
      assert.deepEqual(matchNativeError(code), entry(code));
      assert.deepEqual(matchNativeError(`${code}: 细节`), entry(code));
      assert.deepEqual(matchNativeError({ code }), entry(code));
      assert.deepEqual(matchNativeError(`${code}x`), fallback, code);
    }
  });
});

describe('TransferError', () => {
  const cases = [
    ['text only', ['出错了'], { message: '出错了', code: 'transfer_error', status: 0 }],
    ['text and code', ['出错了', 'upload_scope_mismatch'], { message: '出错了', code: 'upload_scope_mismatch', status: 0 }],
    ['text, code and status', ['出错了', 'transfer_http_429', 429], { message: '出错了', code: 'transfer_http_429', status: 429 }],
    ['status without code', ['出错了', undefined, 503], { message: '出错了', code: 'transfer_error', status: 503 }],
    ['null code and status', ['出错了', null, null], { message: '出错了', code: 'transfer_error', status: 0 }],
  ];
  for (const [name, args, expected] of cases) {
    test(name, () => {
      const error = new TransferError(...args);
      assert.ok(error instanceof Error);
      assert.ok(error instanceof TransferError);
      assert.equal(error.name, 'TransferError');
      assert.equal(error.message, expected.message);
      assert.equal(error.code, expected.code);
      assert.equal(error.status, expected.status);
      assert.match(String(error), /^TransferError: /);
    });
  }
});

describe('NativeBridge', () => {
  // The desktop shell's command interface, stood in for by a scripted object.
  let calls;
  let answer;
  const previousShell = globalThis.__ORVANE_SHELL__;

  beforeEach(() => {
    calls = [];
    answer = () => Promise.resolve(null);
    globalThis.__ORVANE_SHELL__ = {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        return answer(cmd, args);
      },
    };
  });

  after(() => {
    if (previousShell === undefined) delete globalThis.__ORVANE_SHELL__;
    else globalThis.__ORVANE_SHELL__ = previousShell;
  });

  describe('arguments', () => {
    const payload = { recordingId: 'a', nested: { list: [1, 2] } };
    const cases = [
      ['no request', [], {}],
      ['undefined request', [undefined], {}],
      ['object request', [payload], { request: payload }],
      ['null request', [null], { request: null }],
      ['false request', [false], { request: false }],
      ['zero request', [0], { request: 0 }],
      ['empty text request', [''], { request: '' }],
      ['array request', [[1, 'a']], { request: [1, 'a'] }],
    ];
    for (const [name, request, expected] of cases) {
      test(name, async () => {
        await NativeBridge('native_recording_status', ...request);
        assert.equal(calls.length, 1);
        assert.equal(calls[0].cmd, 'native_recording_status');
        assert.deepEqual(calls[0].args, expected);
        assert.deepEqual(Object.keys(calls[0].args), Object.keys(expected));
      });
    }

    test('the request value is passed unchanged', async () => {
      await NativeBridge('native_file_read', payload);
      assert.equal(calls[0].args.request, payload);
    });
  });

  test('resolves with the result exactly as delivered', async () => {
    const results = [{ handle: 'h', size: 3 }, [1, 2], 'text', 0, false, null];
    for (const result of results) {
      answer = () => Promise.resolve(result);
      assert.equal(await NativeBridge('native_file_create', {}), result);
    }
  });

  describe('failures', () => {
    const cases = [
      ['table code', 'drop_ticket_expired', 'drop_ticket_expired', '等待时间较长，请重新拖入文件或文件夹'],
      ['code with a Chinese detail', 'folder_path_invalid: 名称“a/b”不兼容', 'folder_path_invalid',
        '文件夹含不兼容的路径名称，请调整后重试；原文件未修改'],
      ['near miss', 'markdown_open_invalidx', 'native_operation_failed', FALLBACK_TEXT],
      ['code outside the table', 'invalid_file_handle', 'native_operation_failed', FALLBACK_TEXT],
      ['unknown command', 'Command native_missing not found', 'native_operation_failed', FALLBACK_TEXT],
      ['object with a code', { code: 'transfer_expired' }, 'transfer_expired',
        '云端文件已到期或删除，未把不完整文件当作下载成功'],
      ['object without a string code', { code: 404 }, 'native_operation_failed', FALLBACK_TEXT],
    ];
    for (const [name, rejection, code, text] of cases) {
      test(name, async () => {
        answer = () => Promise.reject(rejection);
        await assert.rejects(NativeBridge('native_drop_import', { dropId: 'x' }), (error) => {
          assert.ok(error instanceof TransferError);
          assert.equal(error.name, 'TransferError');
          assert.equal(error.code, code);
          assert.equal(error.message, text);
          assert.equal(error.status, 0);
          return true;
        });
      });
    }

    test('a shell that throws at once is a failure like any other', async () => {
      globalThis.__ORVANE_SHELL__ = {
        invoke() {
          throw 'drop_queue_full';
        },
      };
      await assert.rejects(NativeBridge('native_drop_peek'), { name: 'TransferError', code: 'drop_queue_full' });
    });

    test('a missing shell gives the fallback', async () => {
      delete globalThis.__ORVANE_SHELL__;
      await assert.rejects(NativeBridge('native_drop_peek'), {
        name: 'TransferError',
        code: 'native_operation_failed',
        message: FALLBACK_TEXT,
        status: 0,
      });
    });
  });

  test('pending calls each get their own answer, whatever the order', async () => {
    const pending = new Map();
    answer = (cmd) => new Promise((resolve, reject) => pending.set(cmd, { resolve, reject }));
    const first = NativeBridge('native_one', { n: 1 });
    const second = NativeBridge('native_two', { n: 2 });
    const third = NativeBridge('native_three');
    // Each call reaches the shell after the module has loaded.
    while (pending.size < 3) await new Promise((resolve) => setImmediate(resolve));
    pending.get('native_three').reject('recording_cancelled');
    pending.get('native_two').resolve('two');
    pending.get('native_one').resolve('one');
    assert.equal(await second, 'two');
    assert.equal(await first, 'one');
    await assert.rejects(third, { code: 'recording_cancelled' });
    assert.deepEqual(calls.map((call) => call.cmd), ['native_one', 'native_two', 'native_three']);
  });
});
