// The submission side of the recordings console: a finished recording is
// read from the recorder (audio, and its photos packed with it into a
// recording bundle), given its de-duplication token and handed to the
// station's upload as a transfer of kind "recording"; audio imported from
// outside the recorder is first looked up as a duplicate, locally and on
// the server. Also here: the processing control of uploaded recordings
// (retry, cancel, delete, keep) through the transfer client.

import { isSet } from '../lib/values.js';
import { packRecordingBundle, recordingDedupToken } from './recording-bundle.js';
import { TransferError } from '../transfers/protocol.js';
import { TransferClient, controlProcessing, lookupRecordingDuplicate } from '../transfers/transfer-client.js';
import { browserFileSource, mediaFileSource } from '../transfers/transfer-store.js';
import { CONSOLE_TEXTS } from './texts.js';

const RESUBMIT_MS = 5_000;
const AUDIO_NAME = /\.(m4a|ogg|opus|mp3|wav|webm|aac|amr)$/i;

const fail = (text, code) => new TransferError(text, code);

export function isAudioFile({ name, mime, type } = {}) {
  const kind = typeof mime === 'string' ? mime : type;
  return (typeof kind === 'string' && kind.toLowerCase().startsWith('audio/'))
    || (typeof name === 'string' && AUDIO_NAME.test(name));
}

// Where a recording's transfer record stands: its bytes handed to the
// upload, its submission asked for or begun, its deletion asked for, or
// still a draft of this machine.
export const staged = (record) => isSet(record?.encryptedMetadata)
  || ['pending', 'uploading', 'background_uploading', 'uploaded', 'duplicate'].includes(record?.localState);
export const submitted = (record) => record?.submitRequested === true || isSet(record?.encryptedMetadata)
  || record?.autoSubmissionStarted === true;
export const deleted = (record) => record?.localDeleteRequested === true || record?.deleteRequested === true;

export function isDraft(record) {
  return record?.localState === 'draft' && !submitted(record) && !deleted(record);
}

/**
 * `d`: the station's context and helpers, as the console has them; the
 * console's `controller`, `recordingStore`, its state `rec` (the recorder's
 * list `recordings`, `photoBusy`), `recordOf` and `renderPhotos`.
 */
export function createRecordingSubmission({ d, controller, recordingStore, rec, recordOf, renderPhotos }) {
  const { ctx } = d;
  const { store, call, desktop, clock, $ } = ctx;

  async function audioSource(recording) {
    if (desktop) {
      const file = await call('native_file_stat', { handle: recording.handle ?? recording.recordingId });
      return { ...mediaFileSource(file, call), durationMs: recording.durationMs ?? null };
    }
    const source = await recordingStore.source(recording);
    return { ...source, durationMs: recording.durationMs ?? null };
  }

  async function photoSources(recordingId) {
    if (desktop) {
      const photos = await call('native_recording_photos', { recordingId });
      return (Array.isArray(photos) ? photos : []).map((photo) => ({
        ...mediaFileSource(photo, call), id: photo.photoId, offsetMs: photo.offsetMs, paused: photo.paused === true,
      }));
    }
    const photos = await recordingStore.photos(recordingId);
    return photos.map((photo) => ({
      ...browserFileSource(new File([photo.blob], photo.name ?? CONSOLE_TEXTS.photoFileName, { type: photo.mime })),
      id: photo.photoId,
      offsetMs: photo.offsetMs,
      paused: photo.paused === true,
    }));
  }

  async function recorderEntry(id) {
    const list = await controller.list();
    rec.recordings = Array.isArray(list) ? list : [];
    return rec.recordings.find((entry) => entry?.recordingId === id) ?? null;
  }

  function submitRecording(recording, { adopt = false } = {}) {
    const id = recording.recordingId;
    return d.runJob(async (signal) => {
      let record = await recordOf(id);
      if (!record || deleted(record) || ['uploaded', 'expired', 'duplicate', 'cancelled'].includes(record.localState)) return null;
      if (!adopt && !submitted(record)) return null;
      let config = await d.requireConfig();
      if (record.userPaused !== true || adopt) {
        if (isSet(record.vaultId)) {
          if (record.vaultId !== ctx.scope?.vaultId || (isSet(record.destination) && record.destination !== ctx.scope?.destination)) {
            return null;
          }
        } else {
          if (!adopt) return null;
          const yes = await ctx.confirm({
            title: CONSOLE_TEXTS.submitLocal, message: CONSOLE_TEXTS.bindConfirm, confirmLabel: CONSOLE_TEXTS.submitLocal,
          });
          if (!yes) return null;
          config = await d.requireConfig();
          await store.putTransfer({
            ...record,
            localState: 'capturing',
            submitRequested: true,
            vaultId: ctx.scope.vaultId,
            destination: ctx.scope.destination,
            sourceRecordingId: id,
            createdAt: recording.startedAt ?? record.createdAt ?? clock.now(),
            metadata: { name: recording.name, durationMs: recording.durationMs ?? 0 },
          });
          record = await recordOf(id);
        }
      }
      if (!isSet(record.encryptedMetadata)) {
        const entry = await recorderEntry(id);
        if (entry?.status !== 'completed' || entry.capturePending > 0 || rec.photoBusy) return null;
        await store.patchTransfer(id, { localState: 'capturing', submitRequested: true }, ['cancelled']);
        if ((await recordOf(id))?.localState === 'cancelled') return null;
        let photoCount = 0;
        try {
          const audio = await audioSource(entry);
          const dedupToken = await recordingDedupToken({ source: audio, vaultKey: config.vaultKey, signal });
          const photos = await photoSources(id);
          photoCount = photos.length;
          const source = photos.length > 0 ? packRecordingBundle({ audio, photos }) : audio;
          await d.actions.stageAndUpload(await source, 'recording', signal, null, {
            id,
            config,
            recording: {
              endedAt: entry.endedAt ?? clock.now(),
              durationMs: entry.durationMs ?? null,
              dedupToken,
              sourceRecordingId: id,
            },
            onStaged: () => store.patchTransfer(id, { photoCount }, ['cancelled']),
          });
        } catch (error) {
          const now = await recordOf(id);
          if (now && !isSet(now.encryptedMetadata)) {
            await store.patchTransfer(id, { localState: 'draft', submitRequested: false }, ['cancelled']).catch(() => {});
          }
          throw error;
        }
      } else {
        await d.actions.admitUpload(id, config, signal, { resume: adopt });
      }
      renderPhotos(id).catch(() => {});
      return recordOf(id);
    }, { quiet: true, key: `recording:${id}`, ids: [id] });
  }

  // Completed recordings whose submission was asked for (a restart in
  // between included) are offered again.
  // The station's list leaves out records in "capturing", where a crash
  // during a submission leaves them, so the store is read (now and then).
  let lastResubmit = -Infinity;
  async function resubmitDue() {
    if (!ctx.scope || d.blockedByUpdate() || clock.now() - lastResubmit < RESUBMIT_MS) return;
    lastResubmit = clock.now();
    for (const record of await store.listTransfers()) {
      if (!record || !inScope(record)) continue;
      if (record.kind !== 'recording' || !isSet(record.sourceRecordingId) || isSet(record.encryptedMetadata)) continue;
      if (record.submitRequested !== true || deleted(record) || ctx.runningIds.has(record.id)) continue;
      const entry = rec.recordings.find((item) => item?.recordingId === record.sourceRecordingId);
      if (entry?.status === 'completed') submitRecording(entry).catch(() => {});
    }
  }

  // --- imports ----------------------------------------------------------------------------

  // A recording file from outside the recorder, de-duplicated by content.
  async function stageImported(source, media, signal, { id, config }) {
    const dedupToken = await recordingDedupToken({ source, vaultKey: config.vaultKey, signal });
    const discard = async () => {
      if (media) await call('native_file_discard', { handle: media.handle }).catch(() => {});
    };
    const scope = ctx.scope;
    for (const record of await store.listTransfers()) {
      if (record?.id === id || record?.dedupToken !== dedupToken || record.vaultId !== scope?.vaultId
        || record.destination !== scope?.destination) continue;
      if (!isSet(record.encryptedMetadata) && record.localState !== 'duplicate') continue;
      if (media && record.sourceNativeHandle !== media.handle) await discard();
      d.setStatus(CONSOLE_TEXTS.duplicateLocal);
      return record;
    }
    if (ctx.online()) {
      let receipt = null;
      try {
        receipt = await lookupRecordingDuplicate({ dedupToken, config, fetchImpl: ctx.fetchImpl, signal, clock });
      } catch (error) {
        if (error?.code === 'recording_dedup_unavailable') throw error;
      }
      if (receipt) {
        const duplicate = {
          id,
          kind: 'recording',
          dedupToken,
          vaultId: scope.vaultId,
          destination: scope.destination,
          localState: 'duplicate',
          canonicalId: receipt.id,
          duplicateReceipt: receipt,
          noteId: receipt.noteId ?? null,
          createdAt: clock.now(),
          byteLength: source.byteLength,
          metadata: { name: source.name, mime: source.mime },
        };
        await store.putTransfer(duplicate);
        await discard();
        d.setStatus(CONSOLE_TEXTS.duplicateServer);
        ctx.showToast(CONSOLE_TEXTS.duplicateServer);
        return duplicate;
      }
    }
    return d.actions.stageAndUpload(source, 'recording', signal, media, {
      id, config, recording: { endedAt: clock.now(), durationMs: null, dedupToken, sourceRecordingId: null },
    });
  }

  async function importCandidate(source, item, config) {
    await d.assertScope(config);
    const media = await call('native_recording_sources_import', { sourceId: source.sourceId, itemId: item.itemId });
    const id = crypto.randomUUID();
    // Quiet: the panel reports a failure itself.
    const record = await d.runJob((signal) => stageImported(mediaFileSource(media, call), media, signal, { id, config }),
      { quiet: true, key: id, ids: [id] });
    const ok = isSet(record?.encryptedMetadata) || record?.localState === 'duplicate';
    return ok ? { saved: true, id: record.canonicalId ?? record.id } : { saved: false };
  }

  async function importAudio() {
    const config = await d.requireConfig();
    if (!desktop) {
      $('recording-file-input')?.click();
      return;
    }
    const picked = await call('native_file_pick');
    if (!picked) return;
    if (!isAudioFile(picked)) {
      await call('native_file_discard', { handle: picked.handle }).catch(() => {});
      throw fail(CONSOLE_TEXTS.invalidAudio, 'invalid_audio_file');
    }
    const id = crypto.randomUUID();
    await d.runJob((signal) => stageImported(mediaFileSource(picked, call), picked, signal, { id, config }), { ids: [id] });
  }

  // Audio files chosen in the browser build's file input.
  async function importChosenAudio(files) {
    const config = await d.requireConfig();
    for (const file of files) {
      if (!isAudioFile(file)) throw fail(CONSOLE_TEXTS.invalidAudio, 'invalid_audio_file');
      const id = crypto.randomUUID();
      d.runJob((signal) => stageImported(browserFileSource(file), null, signal, { id, config }), { ids: [id] })
        .catch(() => {});
    }
  }

  // --- processing of uploaded recordings ---------------------------------------------------

  const controlling = new Set();

  const inScope = (record) => ctx.scope !== null && record?.vaultId === ctx.scope.vaultId
    && (!isSet(record.destination) || record.destination === ctx.scope.destination);

  async function processingControl(item, action) {
    if (action === 'retry') {
      if (!ctx.window.confirm(CONSOLE_TEXTS.retryConfirm)) return;
    } else {
      const cancel = action === 'cancel';
      const yes = await ctx.confirm({
        title: cancel ? CONSOLE_TEXTS.cancelTitle : CONSOLE_TEXTS.deleteTitle,
        message: cancel ? CONSOLE_TEXTS.cancelMessage : CONSOLE_TEXTS.deleteMessage,
        confirmLabel: cancel ? CONSOLE_TEXTS.cancelButton : CONSOLE_TEXTS.deleteButton,
        danger: true,
      });
      if (!yes) return;
    }
    const id = item.id;
    if (controlling.has(id)) return;
    controlling.add(id);
    try {
      const config = await d.requireConfig();
      const record = (await recordOf(id)) ?? item;
      if (!inScope(record)) throw fail(CONSOLE_TEXTS.controlScope, 'transfer_scope_changed');
      const reuse = record.pendingControl?.action === action && record.pendingControl.controlRevision === record.controlRevision;
      const pendingControl = reuse ? record.pendingControl
        : { action, controlRevision: record.controlRevision, requestId: crypto.randomUUID() };
      await store.patchTransfer(id, { pendingControl });
      const answer = await controlProcessing({
        item: record, action, requestId: pendingControl.requestId, config, fetchImpl: ctx.fetchImpl, clock,
      });
      await d.assertScope(config);
      await store.patchTransfer(id, { ...answer, id, pendingControl: null });
      let text = CONSOLE_TEXTS.retried;
      if (action === 'cancel') text = CONSOLE_TEXTS.cancelled;
      else if (action === 'delete') text = answer.status === 'deleted' ? CONSOLE_TEXTS.deletedRemote : CONSOLE_TEXTS.deleteRequested;
      d.setStatus(text);
      ctx.showToast(text);
    } finally {
      controlling.delete(id);
      ctx.lastRefreshStart = 0;
      await d.reload();
      d.renderList();
      d.refreshList({ manual: true }).catch(() => {});
    }
  }

  async function toggleKeep(record) {
    const config = await d.requireConfig();
    if (!inScope(record)) throw fail(CONSOLE_TEXTS.controlScope, 'transfer_scope_changed');
    const keep = record.keep !== true;
    const serverNow = Number.isFinite(record.observedServerTime) && Number.isFinite(record.observedAt)
      ? record.observedServerTime + (clock.now() - record.observedAt) : clock.now();
    if (!keep && Number.isFinite(record.expiresAt) && record.expiresAt <= serverNow) {
      const yes = await ctx.confirm({ title: CONSOLE_TEXTS.keepOff, message: CONSOLE_TEXTS.keepExpired, confirmLabel: CONSOLE_TEXTS.keepOff });
      if (!yes) return;
    }
    await TransferClient({ config, fetchImpl: ctx.fetchImpl, clock }).request('POST', `/${record.id}/keep`, { keep });
    ctx.lastRefreshStart = 0;
    await d.refreshList({ manual: true });
  }

  async function deleteRecording(record) {
    const id = record.id;
    const pending = record.localDeleteRequested === true && record.localDeleteState !== 'complete';
    if (!pending) {
      if (d.blockedByUpdate() || ctx.confirming.has(id)) return;
      ctx.confirming.add(id);
      let yes;
      try {
        yes = await ctx.confirm({
          title: CONSOLE_TEXTS.recordingDeleteTitle, message: CONSOLE_TEXTS.recordingDeleteMessage,
          confirmLabel: CONSOLE_TEXTS.deleteButton, danger: true,
        });
      } finally {
        ctx.confirming.delete(id);
      }
      if (!yes) return;
      if (!inScope(await recordOf(id))) throw fail(CONSOLE_TEXTS.controlScope, 'transfer_scope_changed');
    }
    ctx.deleting.add(id);
    try {
      const result = pending ? await ctx.deletes.resume(id, { force: true }) : await ctx.deletes.request(record);
      let text = CONSOLE_TEXTS.recordingDeletePending;
      if (result?.canonicalSkipped === true) text = CONSOLE_TEXTS.recordingDeletedCopy;
      else if (result?.complete) text = CONSOLE_TEXTS.recordingDeleted;
      d.setStatus(text);
      ctx.showToast(text);
    } finally {
      await d.actions.finishDelete(id);
    }
  }

  return {
    submitRecording,
    resubmitDue,
    importCandidate,
    importAudio,
    importChosenAudio,
    processingControl,
    toggleKeep,
    deleteRecording,
    isControlling: (id) => controlling.has(id),
  };
}
