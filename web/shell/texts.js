// The user-facing texts of the page's shell, in one place. Modules import
// what they show from here (and export their own tables on, for their
// callers).

// --- start-up --------------------------------------------------------------------

export const STARTUP_FAILURE_REASONS = Object.freeze({
  'OV-STARTUP-MIGRATION': '本机数据的版本检查未通过，可能与当前安装包不兼容。',
  'OV-STARTUP-SPACE': '本机存储空间不足，暂时无法打开笔记存储。',
  'OV-STARTUP-BUSY': '本机笔记存储暂时被占用，请先退出其他Orvane窗口。',
  'OV-STARTUP-ACCESS': '当前无法访问本机笔记存储，请检查设备或浏览器的存储权限。',
  'OV-STARTUP-UNKNOWN': '本机笔记存储暂时无法打开，原因尚未确认。',
});

export const STARTUP_NEXT_STEPS = Object.freeze({
  desktop: '请完整退出Orvane后重新打开；如果仍无法启动，请安装修正版。不要删除数据目录或重新生成保险库密钥。',
  browser: '请关闭Orvane页面后重新打开；如果仍无法启动，请检查浏览器存储权限或使用修正版客户端。不要清除网站数据或重新生成保险库密钥。',
});

export const STARTUP_TEXTS = Object.freeze({
  checking: '检查同步状态…',
  offline: '离线，已保存本机',
  needsServer: '需要设置云端同步',
  failed: '本地数据库启动失败',
  transferUnavailable: '文件与录音存储暂不可用，请检查设备剩余空间；已有笔记不受影响',
  markdownUnavailable: '本地 Markdown 文件夹暂时不可用，请在设置中重新选择。',
});

// --- the status line -------------------------------------------------------------

export const SAVED_TEXT = '本机已保存';

export const OFFLINE_SAVED_TEXT = '离线，已保存本机';

// --- navigation and controls -----------------------------------------------------

export const NAVIGATION_TEXTS = Object.freeze({
  online: '网络已恢复',
  offline: '离线，已保存本机',
  databaseBlocked: '请关闭其他Orvane标签页，再重新打开，完成本地存储升级。',
  automaticUpdatesFailed: '自动更新设置尚未保存，请重试。',
});

export function newNoteTitle(symbol) {
  return `新建笔记（${symbol} N）`;
}

// --- the confirm dialog ----------------------------------------------------------

export const CONFIRM_TEXTS = Object.freeze({
  defaultTitle: '请确认',
  defaultConfirmLabel: '确认',
  cancelLabel: '取消',
});

// --- updates ---------------------------------------------------------------------

export const RESTART_REFUSALS = Object.freeze({
  savesOrFolder: '本地保存或文件夹检查尚未完成，更新已暂缓',
  markdownPending: '请先完成本地 Markdown 保存，再安装更新',
});
