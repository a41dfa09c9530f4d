// The update subsystem's texts: the errors its transports throw (never shown
// by the controller, which turns every failure into a code) and the words of
// the update card and notice. In the Linux desktop shell the texts that call
// this computer a Mac say 这台电脑 instead.

import { withLinuxWording } from '../shell/platform.js';

export const TRANSPORT_TEXTS = Object.freeze({
  checkFirst: '请先检查更新',
  macOnly: '此端不支持 Mac 自动更新',
  noInAppUpdate: '此端不支持应用内更新，请从官方下载页面手动安装',
  noRelaunch: '此端不支持更新后自动重启',
  serviceUnavailable: (status) => `版本服务暂时不可用（${status}）`,
  windowsOnly: '此入口仅供 Windows 客户端使用',
});

// What an install waits for, by blocked reason.
export const BLOCKED_REASON_WORDS = Object.freeze({
  recording: '录音结束',
  transfer: '传输结束',
  saving: '笔记保存',
  syncing: '当前同步结束',
  importing: '文件导入结束',
  dialog: '关闭当前面板',
  editing: '空闲一分钟',
  not_ready: '应用初始化',
  safety_unavailable: '安全检查恢复',
  postponed: '你手动重启更新',
});
export const DEFAULT_REASON_WORDS = '安全空闲时机';

// The running sync pass's stage, shown while an install waits for it.
export const SYNC_STAGE_WORDS = Object.freeze({
  'local-save': '本机保存',
  'local-queue': '待同步队列读取',
  'network-and-commit': '云端请求或本机同步确认',
  'local-merge': '本机合并保存',
});

export const UPDATE_STATUS_TEXTS = withLinuxWording({
  intentSaving: '正在安全保存更新或取消请求，请稍候…',
  fallback: '等待更新。',
  reading: '正在读取更新设置…',
  idleAndroid: '点击检查更新，下载后由系统确认安装。',
  idle: 'Mac 会自动检查新版本。',
  unsupportedWindows: 'Windows 暂不支持应用内自动更新，请前往官方下载页面手动安装。',
  unsupported: '网页版会自动更新。',
  notInstalled: '应用内更新只适用于安装后的副本（./scripts/install）；当前运行的不是安装版，不会检查更新。',
  checking: '正在检查新版本…',
  current: '当前已经是最新版本。',
  available: (version, notes) => `发现 v${version}${notes ? `：${notes}` : ''}`,
  downloading: (percent) => `正在下载并验证更新…${percent}`,
  readyAutomatic: (version, reason) => `v${version} 已下载并验签，等待${reason}后更新。`,
  readyManual: (version) => `v${version} 已下载并验签，可点击重启更新。`,
  waiting: (version, manual, reason, stage) => `v${version} 已下载并验签，${manual ? '已记住本次更新请求，' : ''}等待${reason}${stage}。`,
  longWait: (seconds) => `已等待 ${seconds} 秒，可取消等待或安全重试；不会跳过保存或中断录音。`,
  countdown: (version, seconds) => `v${version} 已准备好，${seconds} 秒后自动重启更新。`,
  preparing: '正在保存笔记和本地 MD…',
  installing: '正在安装已验证的更新…',
  restarting: '更新已安装，正在重启…',
  restartRequired: '更新已安装，但重启未完成；可重试重启。',
  systemConfirmation: 'APK 已交给系统下载；完成后请按 OPPO 提示确认安装。',
  intentClearFailed: '取消等待尚未安全保存；重开应用仍可能恢复之前的更新请求，请先重试取消。',
  saveFailed: '本地保存或安全检查尚未完成，更新已暂缓；请检查笔记文件夹和传输状态。',
  intentSaveFailed: '更新请求尚未安全保存，未开始安装；请检查本机空间后重试。',
  otherError: (exhausted) => `更新暂未完成，当前笔记和配置仍保留；${exhausted ? '自动重试已停止，请手动重试。' : '可稍后重试。'}`,
}, { idle: '这台电脑会自动检查新版本。' });

export const UPDATE_BUTTON_TEXTS = Object.freeze({
  downloadPage: '前往下载页面',
  retryRestart: '重试重启',
  retryWait: '安全重试更新',
  prepare: '准备安全更新',
  restart: '重启更新',
  updateTo: (version) => `更新到 v${version}`,
  check: '检查更新',
  retryCancel: '重试取消更新等待',
  cancelWait: '取消本次更新等待',
  cancelManual: '取消本次等待',
  postpone: '这次稍后更新',
});

export const UPDATE_DETAIL_TEXTS = Object.freeze({
  diagnostic: (code) => `升级诊断代码：${code}。原笔记和登录仍保留。`,
  receiptError: '启动回执尚未保存，不能确认本次升级完成；已有笔记仍保留。',
  confirmed: (version) => `已确认 v${version} 完成启动。`,
  initial: '只有安装后新版完成启动，才会确认升级成功。',
});

// The update card's standing help paragraph.
export const UPDATE_CARD_TEXTS = withLinuxWording({
  help: 'Mac 启动后和每 6 小时自动检查；已验签的更新包会保留，重开后无需重新下载。自动更新会在安全空闲后倒计时 15 秒重启，可暂缓；设置面板打开或退到后台不会丢掉更新请求。录音、传输或未保存内容仍受保护。OPPO 仍需系统确认安装。',
}, {
  help: '这台电脑启动后和每 6 小时自动检查；已验签的更新包会保留，重开后无需重新下载。自动更新会在安全空闲后倒计时 15 秒重启，可暂缓；设置面板打开或退到后台不会丢掉更新请求。录音、传输或未保存内容仍受保护。OPPO 仍需系统确认安装。',
});

// The settings' update section.
export const UPDATE_SETTINGS_TEXTS = Object.freeze({
  checkFailed: '暂时无法检查更新，已有笔记不受影响。',
  downloadPageFailed: (host) => `下载页面暂时无法打开，请在浏览器访问${host}。`,
});
