// User texts of the Markdown notes folder (zh-CN).

import { withLinuxWording } from '../shell/platform.js';

// The folder engine's texts by error code.
export const MARKDOWN_ERROR_TEXTS = withLinuxWording({
  markdown_conflict: '文件正在被其他程序修改，稍后会重新合并。',
  markdown_root_changed: '笔记文件夹已改变，正在重新读取。',
  markdown_scan_limit: '文件夹内容过多，请选择专用笔记文件夹。',
  markdown_invalid_utf8: '有文件不是 UTF-8 Markdown，请转换编码后重试。',
  markdown_unsafe_file: '有文件是链接、管道或其他特殊文件，无法安全读写；App 中的笔记仍保留，其他笔记继续更新。',
  markdown_invalid_path: '有文件的路径不兼容，未读写这个文件；App 中的笔记仍保留，其他笔记继续更新。',
  markdown_file_too_large: '有笔记超过单个 MD 的 2 MB 限制，仍保留在 App；其他笔记继续更新。',
  markdown_too_large: '有 MD 超过文件大小限制，原文件不变；其他笔记继续更新。',
  payload_too_large: '有笔记超过现有云端同步大小限制，原内容不变；其他笔记继续更新。',
  markdown_permission_denied: '系统拒绝访问所选文件夹，请检查权限或更换文件夹；App 中的笔记仍保留。',
  markdown_private_directory_required: '所选文件夹的 .orvane 恢复目录权限不安全，请选择其他文件夹；原笔记目录保持不变。',
  markdown_unsafe_directory: '所选文件夹是链接或路径不可用，请选择实际的笔记文件夹；原笔记目录保持不变。',
  markdown_changed_recoverable: '检测到同时保存，外部新稿已保存在文件夹的 .orvane/recovery 中，请核对恢复副本。',
  markdown_recovery_pending: '同时保存的外部新稿仍保存在原目录的 .orvane-write-*.tmp 中，未删除；请先检查文件夹权限。',
  markdown_note_not_mapped: '这篇笔记尚无已落盘的 Markdown 文件，请稍后再试。',
  markdown_note_unavailable: '这篇笔记已删除或不可用，未打开其他文件。',
  markdown_changed: '本地文件已经变化，请稍后重新定位，未打开其他文件。',
  markdown_reveal_failed: 'Finder 暂时无法显示这份文件，请稍后再试。',
  markdown_copy_source_unavailable: '复制文件的原笔记暂不可确认，未导入；文件内容保留，稍后会重试。',
}, { markdown_reveal_failed: '文件管理器暂时无法显示这份文件，请稍后再试。' });

export const MARKDOWN_TEXTS = Object.freeze({
  unknownError: '暂时无法定位本地 Markdown 文件，笔记和所选文件夹没有更改。',
  passFailed: '本地 Markdown 暂未更新，笔记已保存在 App，稍后会重试。',
  startFailed: '笔记文件夹暂不可用，请在设置中检查权限或选择其他文件夹。',
  chooseFirst: '先选择本地 Markdown 笔记文件夹',
  indexUnavailable: '本地文件索引暂不可用，请稍后再试',
  noFileYet: '这篇笔记尚无已落盘的 Markdown 文件',
  // An incomplete scan: the scan-limit text with the number of entries it skipped.
  scanIncomplete: (text, skipped) => (skipped > 0 ? `${text}（跳过 ${skipped} 项，暂不跟随文件删除）` : text),
  skippedName: (name) => `文件名含控制字符，已跳过：${name}`,
  // Links, pipes and other entries the scan could not take, by name.
  skippedFiles: (names) => `已跳过无法读取的链接或特殊文件：${names}`,
  // A text about files the engine could not take, with their names.
  namedFiles: (text, names) => `${text}（${names}）`,
  moreNames: (shown, count) => `${shown} 等 ${count} 个文件`,
});

// The settings card of the notes folder.
export const MARKDOWN_CARD_TEXTS = Object.freeze({
  noDirectory: '尚未选择笔记文件夹',
  change: '更换文件夹…',
  choose: '选择笔记文件夹…',
  pause: '暂停文件同步',
  resume: '恢复文件同步',
  working: '正在更新本地文件…',
  unconfigured: '选一个文件夹，就能开始保存和读取 MD 笔记。',
  disabled: '文件同步已暂停，已有 MD 保留。',
  pending: '有文件暂未写入，App 中的笔记已保留，会继续重试。',
  ready: (linked) => `本地 MD 已更新 · ${linked} 篇`,
  conflicts: '检测到同时修改，两份内容已保留为冲突副本。',
  configureFailed: '笔记文件夹暂时不可用，App 中的笔记已保留。请检查目录权限。',
});

// Files opened from the desktop, by the handler's code; `other` for any code
// not listed.
export const OPEN_ERROR_TEXTS = Object.freeze({
  markdown_open_expired: '打开请求已过期，请重新双击这份 MD 文件。',
  markdown_open_changed: '文件在打开时发生变化，请重新双击；原文件没有更改。',
  markdown_too_large: '这份 MD 超过 2 MB，请拆分后再打开；原文件没有更改。',
  payload_too_large: '这份 MD 超过现有笔记同步大小限制，请拆分后再打开。',
  markdown_invalid_utf8: '这份 MD 不是 UTF-8 编码，请转换编码后重试。',
  markdown_open_unmapped: '这份文件属于已暂停或尚未完成更新的笔记文件夹，请在设置中恢复文件同步后重试。',
  markdown_open_deleted: '这份文件对应的笔记已删除，未自动恢复或重复导入。',
  markdown_open_invalid: '无法安全打开这份 MD；仅支持实际的 UTF-8 Markdown 文件。',
  other: 'MD 暂时无法打开，请重试；原文件没有更改。',
});

export const OPEN_TEXTS = Object.freeze({
  imported: '已导入Orvane；外部 MD 原文件保留不变，后续编辑保存在笔记文件夹。',
});

// The default-app panel of the settings.
export const DEFAULT_APP_TEXTS = withLinuxWording({
  isDefaultButton: '已默认用Orvane打开 MD',
  makeDefaultButton: '默认用Orvane打开 MD',
  isDefault: '双击 MD 即可用Orvane打开；当前笔记文件夹内定位原笔记，外部文件导入为副本。',
  notDefault: '可一键将 Markdown 的默认打开应用设为Orvane；不会接管普通 TXT 文件。',
  notInstalled: '这份Orvane未经安装（从构建目录或其他位置直接运行），不能设为 Markdown 默认打开应用；安装后可在这里设置。',
  statusFailed: '也可在 Finder 的 MD 文件「显示简介 → 打开方式」中选择Orvane并点「全部更改」。',
  setting: '正在设置 Markdown 默认打开应用…',
  setDone: 'MD 文件已默认用Orvane打开。',
  setFailed: '未能确认系统默认应用已更改。可在 Finder 的 MD 文件「显示简介 → 打开方式」中选择Orvane并点「全部更改」。',
}, {
  statusFailed: '也可在文件管理器中右键点 MD 文件，从「打开方式」中选择Orvane并设为默认应用。',
  setFailed: '未能确认系统默认应用已更改。可在文件管理器中右键点 MD 文件，从「打开方式」中选择Orvane并设为默认应用。',
});
