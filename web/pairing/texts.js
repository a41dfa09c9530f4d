// The user-facing texts of device pairing, in one place. Modules import
// what they show from here (and export their own tables on, for their
// callers).

// --- pairing errors --------------------------------------------------------------

export const PAIRING_ERROR_TEXTS = Object.freeze({
  pairing_expired: '连接码已过期，请在原设备重新生成。',
  pairing_not_found: '没有找到这个连接码，请核对或重新生成。',
  pairing_conflict: '这条连接码已被使用或状态已变化，请重新生成。',
  pairing_rate_limited: '连接尝试较多，请稍后再试。',
  pairing_unauthorized: '无法授权设备，请检查原设备的连接状态。',
  pairing_cancelled: '配对已取消，现有笔记和登录不变。',
  pairing_invalid: '连接信息无效，请重新配对。',
  pairing_unavailable: '同步服务暂不支持设备配对，仍可使用高级连接设置。',
  pairing_existing_config: '这台设备已有连接配置，配对没有更换原配置。',
  pairing_config_changed: '原设备的连接配置已变化，请重新打开设备配对。',
  pairing_invalid_config: '原设备的同步配置不完整，未更换任何配置。',
  pairing_camera: '暂时无法使用相机，可改为粘贴一次性连接码。',
  pairing_network: '连接暂未完成，请重试；原笔记和已连接设备没有改变。',
  pairing_auth_failed: '配对校验失败，请在原设备重新生成连接码。',
  pairing_server_mismatch: '连接码与所选同步服务不一致，未更换配置。',
});

// Texts of the protocol's own checks.
export const PAIRING_PROTOCOL_TEXTS = Object.freeze({
  incompleteCode: '请填写完整的一次性连接码。',
  httpsOnly: '设备配对只支持正式 HTTPS 同步服务。',
  expired: '连接码已过期，请在原设备重新生成。',
  offerServer: '连接码与所选同步服务不一致。',
  linkServer: '二维码与所选同步服务不一致。',
  mac: '配对校验失败，请在原设备重新生成连接码。',
  open: '配对校验失败，原笔记和配置没有改变。',
  config: '原设备的同步配置不完整，未更换任何配置。',
});

// --- the pairing dialog ----------------------------------------------------------

export const PAIRING_DIALOG_TEXTS = Object.freeze({
  eyebrow: 'Orvane · 设备连接',
  title: '连接我的设备',
  close: '×',
  closeLabel: '关闭设备配对',
  intro: '原设备确认后，自动连接同一份笔记；不更换原密钥。',
  qrLabel: '一次性设备连接二维码',
  codeLabel: '一次性连接码',
  copy: '复制连接码',
  approve: '允许连接',
  reject: '拒绝',
  codePlaceholder: '粘贴原设备生成的连接码',
  scan: '扫码连接',
  image: '从图片识别',
  join: '请求连接',
  otherServer: '其他同步服务',
  serverLabel: 'HTTPS 同步地址',
  stopCamera: '停止扫码',
  retry: '重试连接',
  done: '完成',
  privacy: '连接码仅10分钟有效，请只交给你自己的设备。相机和图片只在本机识别，不会上传。',
  receiverStart: '请在已连接设备的同步设置中选择“添加设备”。',
  ownerWaiting: '用新设备扫码或输入连接码，然后回来确认授权。',
  confirmDevice: '请确认新设备',
  ownerApprovedPoll: '已授权，等待新设备安全接收…',
  ownerApproved: '已授权，等待新设备接收…',
  codeSpent: '连接码已失效',
  ownerConnected: '新设备已连接。原设备的登录、笔记和密钥保持不变。',
  receiverConnected: '已连接，正在同步原来的笔记。本机已有笔记也会保留。',
  receiverAckTimeout: '此设备已连接，配置已保存；云端确认超时，不需要重新配对。',
  copied: '已复制一次性连接码。请不要贴进聊天或交给其他人。',
  storing: '正在保存连接配置，请稍候；不会清除本机笔记。',
  pictureRead: '已识别二维码，点“请求连接”并在原设备确认。',
  scanned: '已扫码，点“请求连接”并在原设备确认。',
  manualInstead: '可在新设备的同步设置中手动填写相同的云端同步地址、访问令牌和端到端加密密钥。',
});

export const requesterLine = (name) => `“${name}”请求连接你的笔记。确认是你自己的设备后再允许。`;

export const approveOnLine = (name) => `请在“${name}”上允许连接。`;

export const expiryLine = (minutes) => `剩余 ${minutes} 分钟 · 仅可连接一台设备`;

// What this device calls itself when it asks to be connected.
export const DEVICE_NAMES = Object.freeze({
  android: '安卓手机',
  mac: 'Mac',
  windows: 'Windows 电脑',
  browser: '浏览器设备',
});

// --- the connection card of the settings -----------------------------------------

export const PAIRING_CARD_TEXTS = Object.freeze({
  connected: '此设备已连接，不需要重新登录。可在这里授权你的另一台设备。',
  notConnected: '在已连接设备上生成连接码，在这里扫码或粘贴即可。',
  pairedNow: '此设备已连接，原笔记和密钥已安全接入。',
  transferLater: '设备已连接，文件中转状态稍后恢复；本机笔记不受影响。',
});
