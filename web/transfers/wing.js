// The transfer station's wing: the station (`utilityDialog`) over the
// page's transfer store and, in the desktop build, the native queue
// controllers, and the page-wide drop target (`transferDropTarget`).
// A page may give its own `utilityDialog` in `components`.

import { pageClock } from '../lib/clock.js';
import { TransferError, matchNativeError } from '../shell/native-bridge.js';
import { TransferDropTarget } from './drop-target.js';
import { NativeDownloadController } from './native-download.js';
import { NativeUploadController } from './native-upload.js';
import { BrowserRecordingStore, TransferStore } from './transfer-store.js';
import { UtilityDialog } from './utility-dialog.js';

export const DROP_TEXTS = Object.freeze({
  blocked: '请先关闭当前弹窗或等待应用准备完成，再拖入文件。',
  failed: '文件尚未导入，请重新拖入；原文件没有修改。',
});

/**
 * Reaches `syncConfig`, `feedback`, `settingsOverlay`, `editor`,
 * `pairingDialog`, `updateSafety` and `startupGuard` when called.
 * `components`: `utilityDialog`, and for the station's own parts
 * `transferStore`, `transferFetch`, `listenNative(event, handler)`,
 * `recordingStore` (browser build) and `recordingController`.
 * `createRecordingsConsole`: the recordings view's factory, for the station.
 */
export function transfersWing(page, { createRecordingsConsole }) {
  const {
    window, document, clock, platform, app, components, confirmDialog, native, state, isDialogOpen, store: clientStore,
  } = page;
  const desktop = platform.desktopBuild;

  // Native failures as the transfer code reads them.
  const call = async (command, request) => {
    try {
      return await native.call(command, request);
    } catch (error) {
      if (error instanceof TransferError) throw error;
      const { code, text } = matchNativeError(error);
      throw new TransferError(text, code, 0);
    }
  };

  let utilityDialog = components.utilityDialog ?? null;
  if (!utilityDialog) {
    const store = components.transferStore ?? TransferStore({ desktop, call });
    const fetchImpl = components.transferFetch;
    const listen = components.listenNative
      ?? (async (event, handler) => (await import('../shell/native/event.js')).listen(event, handler));
    const timers = clock.setInterval ? clock : pageClock(window);
    utilityDialog = UtilityDialog({
      window,
      document,
      clock: timers,
      desktop,
      call,
      store,
      uploads: desktop ? NativeUploadController({ store, call, now: () => clock.now() }) : null,
      downloads: desktop ? NativeDownloadController({ store, call, fetchImpl, now: () => clock.now() }) : null,
      listen: desktop ? listen : null,
      fetchImpl,
      getConfig: async () => {
        const config = await app.syncConfig.read();
        return {
          serverUrl: config?.serverUrl ?? '',
          serverToken: config?.serverToken ?? '',
          vaultKey: config?.vaultKey ?? '',
        };
      },
      showToast: (text) => app.feedback.showToast(text),
      openSettings: () => app.settingsOverlay.openSettings(),
      openNote: (noteId) => app.editor.showNote(noteId),
      confirm: (options) => confirmDialog.confirmAction(options),
      isOtherDialogOpen: () => otherDialogOpen(),
      recordingStore: desktop ? null : (components.recordingStore ?? BrowserRecordingStore()),
      recordingController: components.recordingController ?? null,
      // The Linux desktop has no Voice Memos.
      nativeMac: false,
      readMeta: (key, fallback) => clientStore.getMeta(key, fallback),
      writeMeta: (key, value) => clientStore.setMeta(key, value),
      createRecordingsConsole,
    });
  }

  // Any open dialog other than the station's own.
  function otherDialogOpen() {
    for (const dialog of document.querySelectorAll('dialog')) {
      if (dialog.id !== 'utility-dialog' && isDialogOpen(dialog)) return true;
    }
    return Boolean(confirmDialog.isOpen?.()) || Boolean(app.pairingDialog?.isOpen?.());
  }

  let transferDropTarget = null;

  function install() {
    utilityDialog.install?.();
    transferDropTarget = TransferDropTarget({
      window,
      document,
      nativeFiles: desktop && !platform.androidShell,
      onDrop: (dataTransfer) => utilityDialog.importDropped(dataTransfer),
      canAccept: () => !app.startupGuard.failed
        && !state.updateLocked
        && app.updateSafety.getSafetyState().ready
        && !otherDialogOpen(),
      onBlocked: () => app.feedback.showToast(DROP_TEXTS.blocked),
      // A drop whose packing the user cancelled did not fail.
      onError: (error) => {
        if (error?.name !== 'AbortError') app.feedback.showToast(DROP_TEXTS.failed);
      },
    });
    app.transferDropTarget = transferDropTarget;
  }

  return {
    provides: { utilityDialog },
    install,
  };
}
