// The web client's one way of calling a native command from the page.
//
// `createNativeBridge(invoke)` wraps the shell's command call (`invoke` of
// native/core.js, or a test page's own): `call(command, request)` sends the
// request under the key `request` and resolves with the command's result as
// the shell delivered it, or rejects with the shell's error as delivered
// (an error code, optionally followed by ":" and a detail). Each subsystem
// names its commands in its own native client module over `call`
// (notes/images/media-files.js, notes/store/store-native.js). The shell's
// facilities (SQL, events, opener, process) have their clients in native/.
//
// `NativeBridge(command, request)` is the same call over the page's shell,
// for the transfer, folder, drop and recording code:
// every failure becomes a `TransferError` with a Chinese text for the user
// and a stable code for the program, the native code looked up in the table
// below; anything the table does not know (the shell's own texts included)
// becomes "native_operation_failed". That code throws `TransferError` itself
// too.

import { Channel, invoke } from './native/core.js';

export class TransferError extends Error {
  constructor(message, code, status) {
    super(message);
    this.name = 'TransferError';
    this.code = code ?? 'transfer_error';
    this.status = status ?? 0;
  }
}

export const NATIVE_FALLBACK_CODE = 'native_operation_failed';
export const NATIVE_FALLBACK_TEXT = '设备操作未完成，请检查权限和剩余存储空间';

// Texts shared by two codes; the codes themselves stay distinct.
const OPEN_EXPIRED = '打开确认已过期，请重新点开笔记';
const NOTE_FILE_CHANGED = '笔记文件已变化，请刷新后重试';
const MARKDOWN_TOO_LARGE = '这份 Markdown 文件过大，未打开';
const FOLDER_PATH = '文件夹含不兼容的路径名称，请调整后重试；原文件未修改';
const FOLDER_ROOT = '请选择一个可读取的实际文件夹';

// Null prototype so that error texts such as "constructor" match nothing.
export const NATIVE_ERROR_TEXTS = Object.freeze(Object.assign(Object.create(null), {
  // recording
  native_recording_unsupported: '此端暂不支持原生录音，可以导入录音文件',
  recording_permission_denied: '请在系统设置中允许Orvane使用麦克风和显示录音通知',
  microphone_permission_required: '需要麦克风权限才能录音，请在系统设置中允许Orvane使用麦克风',
  microphone_unavailable: '未找到可用的麦克风，请连接麦克风后重试',
  native_recording_start_failed: '录音未能启动，请检查麦克风和剩余存储空间后重试',

  // opened Markdown files and the Markdown folder
  markdown_open_expired: OPEN_EXPIRED,
  markdown_open_changed: NOTE_FILE_CHANGED,
  markdown_open_invalid: '无法安全打开这份 Markdown 文件，原文件没有更改',
  markdown_too_large: MARKDOWN_TOO_LARGE,
  markdown_invalid_utf8: '这份 Markdown 文件不是 UTF-8 编码，未打开；原文件没有更改',
  markdown_default_failed: '未能更改 Markdown 的默认打开应用，请稍后重试',
  markdown_open_unsupported: '此设备暂不支持直接打开 Markdown 文件',
  markdown_open_unavailable: '暂时无法读取要打开的笔记，请稍后重新点开；原文件没有更改',
  markdown_open_ticket_expired: OPEN_EXPIRED,
  markdown_open_ticket_invalid: '打开请求无效，请重新点开笔记；原文件没有更改',
  markdown_open_invalid_selection: '所选文件无法作为 Markdown 笔记打开，原文件没有更改',
  markdown_open_window_not_allowed: '请在Orvane主窗口中打开笔记',
  markdown_changed: NOTE_FILE_CHANGED,
  markdown_file_too_large: MARKDOWN_TOO_LARGE,
  markdown_invalid_path: '笔记文件的路径不兼容，未读写这个文件；原文件没有更改',
  markdown_root_changed: '笔记文件夹已更换或移动，请在设置中确认后重试；文件没有更改',
  markdown_config_invalid: '笔记文件夹的设置无法读取，请在设置中重新选择文件夹；App 中的笔记已保留',
  markdown_default_handler_unavailable: '暂时无法读取或更改 Markdown 的默认打开应用，请稍后重试',
  markdown_default_handler_requires_installed_app: '请先安装Orvane，再设为 Markdown 的默认打开应用',
  markdown_default_handler_not_changed: '系统未更改 Markdown 的默认打开应用，请稍后重试',

  // recordings, pickers and photos
  recording_state_unavailable: '录音状态暂时无法更改，已录内容保留',
  no_active_recording: '当前没有进行中的录音',
  native_file_cancelled: '已取消选择文件',
  file_picker_busy: '另一个系统选择窗口尚未关闭',
  recording_cancelled: '这次录音已放弃，没有上传',
  recording_shortcut_expired: '录音快捷请求已过期，请重新开始录音',
  recording_capture_pending: '这次录音还有照片正在添加，请稍后再试',
  recording_photo_permission_required: '需要相机或相册权限才能添加照片，请在系统设置中允许后重试',
  recording_photo_unavailable: '此端暂不支持拍照，可以从文件添加照片',
  recording_photo_source_changed: '照片文件在读取时发生变化，未添加，请重新选择',
  recording_photo_requires_active_recording: '录音尚未开始或已结束，不能添加照片',
  recording_photo_limit: '每次录音最多 20 张照片，可以先删除不需要的',
  recording_photo_too_large: '照片过大，请降低相机分辨率后重试；录音不受影响',
  invalid_recording_photo: '照片无法识别，未添加；录音不受影响',
  photo_compression_failed: '照片压缩失败，请重拍或换一张照片',
  recording_photo_memory_unavailable: '设备内存不足，照片未添加；请关闭其他应用后重试',
  recording_not_a_draft: '录音已提交或放弃，不能再添加材料',
  recording_target_not_owned: '未删除文件：它不属于这次Orvane录音',

  // recording sources
  recording_source_permission_required: '需要访问权限才能读取录音目录，请重新选择该目录',
  recording_source_unavailable: '录音目录暂时无法读取，请检查后重试；原文件未修改',
  recording_source_changed: '录音文件已变化，请重新扫描后再导入；原文件未修改',
  recording_source_item_not_found: '未找到这条录音，请重新扫描录音目录',
  recording_source_limit: '最多连接 20 个录音目录，请先移除不使用的来源',
  recording_source_symlink_rejected: '不支持链接形式的录音目录或文件，请选择实际位置；原文件未修改',

  // background transfers and the upload and download queues
  background_notification_required: '请在系统设置中允许Orvane显示通知，再继续后台上传；原文件仍保留',
  background_start_not_allowed: '系统暂不允许后台传输，回到Orvane后可继续；已完成分块保留',
  background_time_limit: '已达到系统后台运行时限，回到Orvane后可继续；已完成分块保留',
  upload_scope_mismatch: '同步空间已变化，未处理其他空间的上传任务',
  upload_invalid_request: '上传请求无效，未启动后台上传；原文件仍保留',
  upload_task_conflict: '这个上传任务与已有任务冲突，请刷新后重试；原文件仍保留',
  upload_not_terminal: '上传尚未结束，请等待完成或先取消',
  upload_task_not_found: '未找到这个上传任务，请刷新文件中转站后重试',
  download_scope_mismatch: '同步空间已变化，未处理其他空间的下载任务',
  native_download_queue_full: '下载队列已满，请先完成或暂停现有任务',
  native_download_not_complete: '下载尚未完成，请等待完成后再保存',
  transfer_expired: '云端文件已到期或删除，未把不完整文件当作下载成功',
  transfer_checksum_failed: '下载分块校验失败，未导出不完整文件',

  // folders
  folder_invalid_path: FOLDER_PATH,
  folder_path_invalid: FOLDER_PATH,
  folder_invalid_metadata: '文件夹信息无效，未上传；原文件未修改',
  folder_invalid_root: FOLDER_ROOT,
  folder_tree_invalid: FOLDER_ROOT,
  folder_permission_required: '需要访问权限才能读取这个文件夹，请重新选择；原文件未修改',
  folder_source_cycle: '文件夹中有循环引用，无法打包；原文件未修改',
  folder_archive_target_invalid: '打包文件无法写入，请检查剩余存储空间后重试；原文件未修改',
  folder_cancelled: '已取消整理文件夹，原文件未修改',
  folder_storage_unavailable: '本机存储暂不可用，未打包文件夹；原文件未修改',
  folder_limit_invalid: '文件夹限制设置无效，未打包；原文件未修改',
  folder_required: '请选择一个文件夹，而不是单个文件',
  folder_entry_limit: '文件夹项目过多，最多支持 10000 项，请分批上传',
  folder_depth_limit: '文件夹层级太深，最多支持 32 层',
  folder_size_limit: '文件夹打包后或这一批拖入的内容必须小于 2 GB，请分批上传',
  folder_source_changed: '文件夹在整理时发生变化，请确认后重新选择；原文件未修改',
  folder_source_unavailable: '无法完整读取所选文件夹，请重新选择；原文件未修改',
  folder_symlink_rejected: '文件夹含符号链接，请移除后重试；原文件未修改',
  folder_special_file_rejected: '所选内容含设备、管道等特殊文件，不是普通文件或文件夹，请移除后重试；原文件未修改',
  folder_path_collision: '文件夹内有仅大小写或写法不同的同名项目，请重命名后重试；原文件未修改',
  folder_archive_length_invalid: '文件夹打包结果校验失败，请重新上传；原文件未修改',

  // drag and drop
  drop_selection_limit: '一次最多拖入 128 个文件或文件夹，请分批上传',
  drop_queue_full: '拖入任务较多，请等待当前整理完成后再试',
  drop_ticket_invalid: '拖入任务无效，请重新拖入文件或文件夹',
  drop_ticket_expired: '等待时间较长，请重新拖入文件或文件夹',
  drop_window_not_allowed: '请把文件拖到Orvane主窗口',
  drop_state_unavailable: '暂时无法接收拖入的内容，请重新拖入；原文件未修改',
  native_drop_unsupported: '此端暂不支持系统拖入，请使用选择文件或上传文件夹',
  native_folders_unsupported: '此端暂不支持文件夹选择，可先打包为 ZIP 后上传',
}));

// Whole codes with their detail whose text differs from the code's own: an
// export never overwrites, so a chosen name that exists is refused; a file
// is picked only when it is a regular file (not a pipe or a device).
const NATIVE_DETAIL_TEXTS = Object.freeze(Object.assign(Object.create(null), {
  'native_file: File exists': '这个文件名已被占用，未覆盖原有文件；请换一个新文件名另存',
  'native_file: not a regular file': '所选的不是普通文件（可能是管道或设备），未读取；请选择普通文件，原文件未修改',
}));

// Maps a rejection value (the bare error string, or an object with a string
// `code`) to {code, text}. A code matches itself or itself followed by ":"
// and a detail; the detail is dropped, except for the codes above.
export function matchNativeError(error) {
  let raw = '';
  if (typeof error === 'string') raw = error;
  else if (error !== null && typeof error === 'object' && typeof error.code === 'string') raw = error.code;

  // No table code contains a colon, so only the part before the first one
  // can match.
  const colon = raw.indexOf(':');
  const key = colon === -1 ? raw : raw.slice(0, colon);
  if (Object.hasOwn(NATIVE_DETAIL_TEXTS, raw)) return { code: key, text: NATIVE_DETAIL_TEXTS[raw] };
  if (Object.hasOwn(NATIVE_ERROR_TEXTS, key)) {
    return { code: key, text: NATIVE_ERROR_TEXTS[key] };
  }
  return { code: NATIVE_FALLBACK_CODE, text: NATIVE_FALLBACK_TEXT };
}

export function createNativeBridge(invoke) {
  return {
    async call(command, request) {
      return invoke(command, request === undefined ? {} : { request });
    },
    // The same with a progress channel under `onEvent`: `onMessage`
    // receives each message the command sends on it, in order.
    async callWithChannel(command, request, onMessage) {
      return invoke(command, { request, onEvent: new Channel(onMessage) });
    },
  };
}

// The bridge over the page's own shell, for parts built outside `createApp`
// (the client store).
export const shellBridge = createNativeBridge((command, args) => invoke(command, args));

// `NativeBridge` over a given command call (a page's own, in tests).
export function createTransferBridge(invoke) {
  const bridge = createNativeBridge(invoke);
  return async function call(command, request) {
    try {
      return await bridge.call(command, request);
    } catch (error) {
      const { code, text } = matchNativeError(error);
      throw new TransferError(text, code, 0);
    }
  };
}

export async function NativeBridge(command, request) {
  return createTransferBridge(invoke)(command, request);
}
