// The user-facing texts of the notes subsystem, in one place. Modules
// import what they show from here (and export their own tables on, for
// their callers). Codes stay in the modules; only the texts are here.

import { withLinuxWording } from '../shell/platform.js';

// --- images ----------------------------------------------------------------------

// The name of an image that has none, and of one pasted from the clipboard.
export const IMAGE_DEFAULT_NAME = '图片';
export const PASTED_IMAGE_NAME = '粘贴的图片.png';

export const ATTACHMENT_TEXTS = Object.freeze({
  invalidId: '图片编号无效',
  notText: '图片内容无效',
  corrupt: '图片内容损坏',
  imageSize: '每张图片需大于 0 字节且不超过 8 MB',
  envelopeSize: '图片密文过大',
  unsupported: '支持 PNG、JPEG、WebP 或 GIF 图片',
  typeMismatch: '图片格式与文件内容不一致',
  invalidEnvelope: '云端图片不是有效的加密附件',
  decryption: '图片解密失败，请确认加密密钥；本地图片保持不变',
  metadata: '图片元数据损坏',
  notAvailable: '图片尚未保存到本机，请稍后重试',
  storedLength: '图片内容过大或不完整',
  storedMismatch: '图片内容不完整，未导出损坏文件',
  fileTooLarge: '每张图片不超过 8 MB',
});

export const IMAGE_EXCHANGE_TEXTS = Object.freeze({
  downloadTooLarge: '云端图片超出大小限制',
  emptyDownload: '云端图片内容为空',
  timeout: '图片同步超时，已保留本机副本',
  notConfigured: '请先设置图片同步地址',
  insecure: '图片同步需要 HTTPS（本机测试除外）',
  notOnServer: '同步服务尚未提供这张图片，请稍后重试或更新服务',
  targetChanged: '图片同步设置已改变，稍后会按新设置重试',
});

export function imageSyncFailedText(status) {
  return `图片同步失败（${status}）`;
}

export const GALLERY_TEXTS = Object.freeze({
  defaultName: IMAGE_DEFAULT_NAME,
  count: '图片',
  loading: '正在加载图片…',
  missing: '等待图片同步',
  loadFailed: '图片加载失败，点此重试',
  displayFailed: '图片无法显示，点此重试',
  viewPrefix: '查看图片：',
  saveHint: '保存原图，不改变图片格式或清晰度。',
  previousRunning: '正在完成上次保存，请稍候。',
  previousDone: '上次保存已结束，可以保存当前原图。',
  cleaning: '正在清理本机临时缓存…',
  preparing: '正在准备原图，请在系统窗口确认保存。',
  saveButton: '保存图片',
  savingButton: '正在保存…',
  cleanupButton: '清理临时缓存',
  savedGallery: '原图已保存到系统相册。',
  savedFile: '原图已保存到你选择的位置。',
  cancelled: '已取消保存，原图仍保留。',
  shared: '原图已交给系统分享，请在分享选项中选择保存图片或存到文件。',
  requested: '已交给浏览器下载，请查看浏览器的下载列表。',
  cleaned: '本机临时缓存已清理，可以重新保存图片。',
  unconfirmed: '保存结果尚未确认，请稍后重试。',
  cleanupPendingSuffix: ' 本机临时缓存等待清理，请点“清理临时缓存”。',
});

export const IMAGE_SAVE_ERROR_MESSAGES = Object.freeze({
  cleanupPending: '图片临时缓存等待清理',
  nativeUnsupported: '原生图片保存暂不可用',
  browserUnsupported: '浏览器没有图片保存能力',
  invalidHandle: '图片暂存信息无效',
  unconfirmed: '图片保存结果暂未确认',
  permissionDenied: '浏览器未允许系统分享',
  busy: '已有图片正在保存',
});

export const IMAGE_SAVE_ERROR_TEXTS = Object.freeze({
  cleanupPending: '保存操作已结束，但本机临时缓存尚未清理，请点“清理临时缓存”重试。',
  permission: '暂未获得图片保存权限，请检查系统权限后重试；原图仍保留。',
  unsupported: '此环境暂不能直接保存，请使用系统分享，或长按上方图片保存。',
  verification: '图片内容校验未通过，未导出损坏文件；原图仍保留，可重新同步后重试。',
  other: '图片尚未保存，请检查剩余空间和系统权限后重试；原图仍保留。',
});

export const IMAGE_SAVE_ABORTED = '图片保存已中止';

export function addingImagesText(count) {
  return `正在添加 ${count} 张图片…`;
}

// --- the editor ------------------------------------------------------------------

export const EDITOR_TEXTS = Object.freeze({
  editing: '正在编辑',
  editingStatus: '正在编辑，本机自动保存',
  pin: '置顶',
  unpin: '取消置顶',
  restoreNote: '恢复笔记',
  trashNote: '移到最近删除',
  formatRefused: '这段内容含图片引用、代码或文件标记，已保留原样。请在普通文字段落使用格式工具。',
  formatUnsupported: '当前环境暂不支持快捷格式，请直接输入 Markdown 标记；原文保持不变。',
  formatIncomplete: '快捷格式未完成，请检查当前段落；可用系统撤销恢复。',
  imageFailed: '图片无法添加',
  noImages: '没有可以添加的图片。',
  noteGone: '原笔记已不可用，图片没有插入其他笔记。',
  addedToOtherNote: '图片已添加到原笔记。',
  imageSaveFailed: '图片暂时无法保存，请重试。',
});

export function editedText(when) {
  return `${when}修改`;
}

export function characterCountText(count) {
  return `${count} 字`;
}

// Some images were added, the first failure says why the others were not.
export function partlyAddedText(added, failure) {
  return `已添加 ${added} 张图片；${failure}`;
}

// --- summaries and reading -------------------------------------------------------

export const EMPTY_TITLE = '新笔记';

export const IMAGE_TITLE = '图片笔记';

export function imageCountText(count) {
  return `${count} 张图片`;
}

// An edit within the last minute.
export const JUST_NOW = '刚刚';

export const EMPTY_READING_TEXT = '这篇笔记还没有正文。';

export const FLOW_DISCLAIMER = 'AI 内容结构示意 · 非现场图像';

// --- the note menu, share sheet and export ---------------------------------------

export const NOTE_ACTION_TEXTS = Object.freeze({
  failed: '操作暂未完成，请检查权限或稍后重试；笔记仍保留。',
  copied: '笔记正文已复制。',
  exportCleanupPending: '导出操作已结束，临时缓存待清理，可在同步设置中重试。',
  exportCancelled: '已取消导出。',
  exportSaved: 'Markdown 已导出，图片仍在Orvane内查看。',
  exportRequested: '已交给浏览器下载 Markdown，图片仍在Orvane内查看。',
  emptyPreview: '随手记录，安心留存。',
});

export const MENU_LABELS = Object.freeze({
  menu: '笔记操作',
  trashMenu: '最近删除中的笔记操作',
});

export const MENU_ITEM_LABELS = withLinuxWording({
  open: '打开笔记',
  pin: '置顶笔记',
  unpin: '取消置顶',
  copy: '复制正文',
  export: '导出 Markdown…',
  reveal: '在 Finder 中显示',
  folderSettings: '设置笔记文件夹…',
  restore: '恢复笔记',
  purge: '彻底删除…',
  trash: '移到最近删除',
}, { reveal: '在文件管理器中显示' });

export const UNTITLED_EXPORT_NAME = '未命名笔记';

export const EXPORT_CLEANUP_TEXTS = Object.freeze({
  cleaned: '本机导出临时缓存已清理。',
  failed: '临时缓存尚未清理，请稍后重试；原笔记和导出文件不受影响。',
});

// --- the trash and permanent deletion --------------------------------------------

export const PURGE_ERROR_TEXTS = Object.freeze({
  purge_unsupported: '同步服务尚不支持彻底删除，请先升级服务；笔记未删除',
  purge_changed: '所选笔记已变化或被恢复，未执行这批彻底删除，请刷新后重新选择',
  purge_pending_sync: '所选笔记还没有完成同步，请同步后再彻底删除',
  purge_not_configured: '请先配置同步，再彻底删除笔记',
  purge_scope_changed: '同步连接配置已变化，删除回执未写入其他空间',
  purge_invalid_response: '删除回执无法校验，稍后同步确认；没有按错误回执清理本机',
  purge_failed: '彻底删除未完成，原数据仍保留，请稍后重试',
  purge_timeout: '删除响应超时，请同步确认状态后重试，不要重新创建同编号笔记',
  purge_unauthorized: '同步登录已失效，请检查连接配置后重试；未按此响应清理本机笔记',
  purge_forbidden: '同步服务拒绝删除权限，请检查连接配置；未按此响应清理本机笔记',
  purge_rate_limited: '同步服务暂时限流，请稍后重试；未按此响应清理本机笔记',
  purge_service_unavailable: '同步服务暂时不可用，请稍后重试；未按此响应清理本机笔记',
  purge_network: '暂时连接不到同步服务，请检查网络后重试；未按此响应清理本机笔记',
});

export const TRASH_TEXTS = Object.freeze({
  offline: '当前离线；移到最近删除仍可本机保存。联网后会重新连接，再确认彻底删除。',
  checking: '正在确认彻底删除能力…',
  offered: '彻底删除无法恢复，不会删除外部 Markdown 原件或笔记图片。',
  notOffered: '同步服务尚不支持彻底删除；仍可恢复笔记，请升级服务后再删除。',
  unreachable: '暂时无法连接同步服务。可点重新连接；本机笔记仍保留，未彻底删除。',
  needCapability: '请联网并确认同步服务支持彻底删除后再操作。',
  selectionChanged: '所选笔记已变化，请刷新后重新选择，未彻底删除。',
  stateChanged: '连接或应用状态已变化，未彻底删除，请重新确认。',
  stateChangedRest: '连接或应用状态已变化，剩余未删除，请重新确认。',
  receiptUnconfirmed: '删除回执暂未确认，请同步后检查；未确认的原稿仍保留。',
  confirmLabel: '彻底删除',
});

export function purgeConfirmTitle(count) {
  return `彻底删除 ${count} 篇笔记？`;
}

export function purgeConfirmMessage(count) {
  return `彻底删除所选 ${count} 篇笔记？这将清除Orvane中的正文、回收站副本和云端历史，其他设备同步后也无法恢复。外部 Markdown 原件、笔记图片和另存文件不受影响。此操作无法撤销。`;
}

export function purgedText(count) {
  return `已彻底删除 ${count} 篇笔记，无法恢复。`;
}

export function restoredText(count) {
  return `已恢复 ${count} 篇笔记，等待同步。`;
}

// A batch stopped after `count` notes were deleted: that count, then why.
export function partlyPurgedText(count, reason) {
  return (count > 0 ? `已删除 ${count} 篇，` : '') + reason;
}

export function purgedRestLeftText(count) {
  return `已删除 ${count} 篇，剩余未删除。`;
}

// --- the sync settings -----------------------------------------------------------

export const SETTINGS_TEXTS = Object.freeze({
  scheme: '同步地址必须以 https:// 开头',
  addressMissing: '请填写云端同步地址',
  tokenMissing: '请填写访问令牌',
  tokenShort: '访问令牌长度不足，请使用部署时生成的随机令牌',
  notSecure: '云端同步必须使用正式 HTTPS 地址；只有本机开发可使用 http://127.0.0.1',
  saveFailed: '无法保存同步设置',
});

export const SETTINGS_OVERLAY_TEXTS = Object.freeze({
  show: '显示',
  hide: '隐藏',
  keyGenerated: '已生成新的加密密钥；请妥善保存。 ',
  keyCopied: '加密密钥已复制。 ',
  keySelected: '请复制已经选中的加密密钥。 ',
});

export const AI_ACCESS_TEXTS = withLinuxWording({
  localIntro: '同一台 Mac 推荐运行以下授权命令，只读导入已保存的同步配置，无需把密钥发给 AI：',
  commandCopied: '已复制本机授权命令，不包含密钥。仅在你信任的 Mac 上运行。',
  commandFailed: '剪贴板不可用，请手动复制页面中的本机授权命令。没有复制任何密钥。',
  incomplete: '请先保存有效的同步配置。本操作不会生成或更换密钥。',
  unsavedDraft: '设置中有未保存的修改。请先保存或取消修改，再复制已保存的接入配置。',
  invalidFormat: '同步配置格式无效，请先检查并保存设置。',
  question: '接入配置包含访问令牌和解密密钥，获得者可读写整个保险库。这不是独立限权 API Key，不能单独撤销。仅交给你信任的本机 CLI，不要粘贴到 AI 对话或上传到网站。确定复制到系统剪贴板吗？',
  declined: '已取消，没有复制接入配置。',
  changed: '同步配置已变化，请重新打开设置后再操作。',
  configCopied: '接入配置已复制。请通过 CLI 的安全标准输入导入，不要发给 AI 对话；导入后请清除剪贴板及其历史。',
  configFailed: '未能复制接入配置。请检查已保存设置和剪贴板权限，或使用本机授权命令。',
}, {
  localIntro: '在这台电脑上推荐运行以下授权命令，只读导入已保存的同步配置，无需把密钥发给 AI：',
  commandCopied: '已复制本机授权命令，不包含密钥。仅在你信任的电脑上运行。',
});

// --- the note list ------------------------------------------------------------------

export const LIST_TEXTS = Object.freeze({
  emptySearch: '没有找到包含这些文字的笔记。',
  emptyTrash: '最近删除里是空的。',
  emptyNotes: '还没有笔记。点右上角开始写第一篇。',
  titleSearch: '搜索结果',
  titleTrash: '可恢复',
  titleNotes: '最近',
  loadingTrash: '加载最近删除…',
  restored: '笔记已恢复。',
  trashed: '已移到最近删除。 ',
  pinned: '已置顶',
  purge: '彻底删除',
  restoreNote: '恢复笔记',
  trashNote: '移到最近删除',
  selectMode: '批量选择',
  cancelSelect: '取消选择',
  selectHint: '选择笔记后批量处理',
});

// The swipe action of a row, and the labels of a row's controls by the note's title.
export const ROW_LABELS = Object.freeze({ restore: '恢复', trash: '删除' });

export const rowLabels = Object.freeze({
  select: (title) => `选择“${title}”`,
  purge: (title) => `彻底删除“${title}”`,
  restore: (title) => `恢复“${title}”`,
  trash: (title) => `删除“${title}”`,
});

export function selectedCountText(count) {
  return `已选择 ${count} 篇`;
}

// --- saving and syncing -------------------------------------------------------------

export const SYNC_TEXTS = Object.freeze({
  saved: '本机已保存',
  offline: '离线，已保存本机',
  saveFailed: '本机保存尚未完成，请重试',
  syncing: '正在同步…',
  synced: '文字已安全同步',
  syncedMerged: '已自动合并，文字已安全同步',
  notConfiguredLocal: '本机已保存；云端同步待配置',
  notSettled: '同步暂未完成，修改已保存在本机',
  localCommit: '本机内容正在变化，同步确认稍后重试',
  configurationMissing: '需要设置云端同步',
  vaultKey: '加密密钥需要确认',
  imageUploadFailed: '图片暂时无法同步，已保存在本机',
  unreachablePending: '主机暂时不可达，修改已保存在本机',
  unreachable: '主机暂时不可达',
  unexpected: '同步暂未完成，请重试',
  imagesRetry: '文字已同步，图片检查稍后重试',
  allSynced: '已安全同步',
  deviceIdReplaced: '另一台电脑在用本机的设备标识，本机已换用新标识；两边的文字都已保留',
});

export const SYNC_TOASTS = Object.freeze({
  conflicts: '另一台设备同时修改了同一段文字；当前内容未打断，另一个版本已保留。',
  merged: '已自动合并另一台设备的修改。',
  synced: '文字笔记已经同步。',
  blocked: '过大的笔记完整保存在本机，未被截断。拆分内容后即可继续同步。',
  offline: '当前离线；修改已经安全保存在本机。 ',
  localCommit: '当前内容和待同步队列已保留，稍后继续同步。',
  unreachable: '暂时连接不到同步主机，不影响继续编辑。 ',
  saveFailed: '本机保存暂时失败，当前编辑仍在窗口中。请勿关闭应用，稍后重试。',
  purgedTextKept: '另一台设备彻底删除了这篇笔记；本机尚未同步的文字已另存为一篇新笔记。',
});

export function blockedText(count) {
  return `${count} 篇笔记过大，请拆分；其他笔记可正常同步`;
}

export function syncProgressText(count) {
  return `正在同步…已收发 ${count} 篇笔记`;
}

export function missingImagesText(count) {
  return `文字已同步，${count} 张图片等待同步`;
}

export const SYNC_PASS_TEXTS = Object.freeze({
  noServer: '尚未设置云端同步地址',
  noKey: '尚未设置端到端加密密钥',
  timeout: '同步请求超时，本地修改和待同步队列已保留，请稍后重试',
  bodyTooLarge: '这篇笔记的正文过长，超过现有同步服务的单篇容量，请拆分笔记',
  requestTooLarge: '这篇笔记超过单次同步请求容量，本地待同步内容已保留',
  bodyNotText: '笔记正文必须是字符串',
});

export const SYNC_RECORD_TEXTS = Object.freeze({
  localCommit: '本地笔记正在变化，同步确认已暂缓；正文、待同步队列和游标均已保留',
  notePurged: '这篇笔记已彻底删除，不能恢复或再次同步',
  purgeState: '彻底删除状态无效，未修改本机笔记或待同步队列',
  receiptInvalid: '彻底删除回执无法校验，未清理本地笔记',
  receiptMissing: '彻底删除回执缺失，未清理本地笔记',
  proofMismatch: '彻底删除授权与回执不一致，未清理本地笔记',
  remoteMalformed: '云端返回了未加密或不兼容的笔记数据；本地内容没有被修改',
});

// --- the client store -------------------------------------------------------------

export const STORE_TEXTS = Object.freeze({
  queuePurged: '彻底删除的笔记不能进入同步队列',
  saveConflict: '笔记正在同步，请稍后重试保存；当前草稿仍保留',
  notePurged: '这篇笔记已彻底删除，不能恢复或编辑',
  savePurged: '这篇笔记已彻底删除，不能恢复或编辑',
  commitPurged: '这篇笔记已彻底删除，不能恢复',
});

// --- the vault key and encryption ------------------------------------------------

export const CRYPTO_TEXTS = Object.freeze({
  format: '加密密钥格式不正确',
  prefix: '加密密钥必须以 ovk1. 或 oxk1. 开头',
  length: '加密密钥长度不正确',
  unencrypted: '云端返回了未加密或不兼容的笔记数据；本地内容没有被修改',
  envelope: '云端密文格式损坏',
  decryption: '无法解密云端笔记，请检查所有设备是否使用同一把加密密钥',
  proofContent: '彻底删除授权信息无效',
  proofOpen: '彻底删除授权凭证无法校验，未清理本地笔记',
});
