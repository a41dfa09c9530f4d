// The recordings view of the transfer station: the recorder's controls
// (start, pause, resume, stop, abandon), photos added to a recording, the
// recording cards of the station's list, the recording sources panel, the
// floating dock and the shortcut handler. It runs inside the station's job
// chain and list (transfers/utility-dialog.js) and keeps its lasting state in
// the transfer records; the recorder keeps the audio. Submitting a finished
// or imported recording, and controlling its processing once uploaded, is
// recording-submission.js's part.

import { isSet } from '../lib/values.js';
import {
  RecordingController, RecordingShortcutHandler, compressPhotoFile,
} from './recording-controller.js';
import { RecordingDock } from './recording-dock.js';
import { createRecorderWatch } from './recorder-watch.js';
import {
  createRecordingSubmission, deleted, isDraft, staged, submitted,
} from './recording-submission.js';
import { RecordingSourcesPanel } from './sources-panel.js';
import {
  MEETING_PHOTO_LIMIT, MEETING_PHOTO_MAX_BYTES, TransferError, isTransferId,
} from '../transfers/protocol.js';
import { describeProcessing } from '../transfers/status-texts.js';
import { mediaFileSource } from '../transfers/transfer-store.js';
import { CONSOLE_TEXTS } from './texts.js';

const ACTIVE = ['starting', 'recording', 'paused', 'stopping'];
const CAPTURING = ['starting', 'recording', 'paused'];
const HANDLED_SHORTCUT_CODES = ['recording_permission_denied', 'microphone_permission_required', 'recording_cancelled',
  'native_file_cancelled', 'recording_shortcut_expired'];

const fail = (text, code) => new TransferError(text, code);

// Minutes and seconds, two digits each (more minutes when larger).
export function clockText(ms) {
  const seconds = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  return `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}

/**
 * `d`: the station's shared context and helpers (`ctx`, `runJob`, `report`,
 * `setStatus`, `requireConfig`, `readConfig`, `assertScope`, `reload`,
 * `renderList`, `openView`, `blockedByUpdate`, `isOtherDialogOpen`,
 * `actions` with `stageAndUpload`, `admitUpload` and `finishDelete`), and
 * the recorder's parts: `recordingStore` (browser build), `nativeMac`,
 * `controller` (a page's own recorder).
 */
export function createRecordingsConsole(d) {
  const { ctx } = d;
  const { store, call, desktop, clock, document, $ } = ctx;
  const recordingStore = d.recordingStore ?? null;
  const controller = d.controller ?? RecordingController({
    native: desktop, callNative: call, ...(recordingStore ? { store: recordingStore } : {}),
  });

  const rec = {
    current: null,
    operation: null,
    photoBusy: false,
    pendingPhoto: null,
    photoGeneration: 0,
    photoUrls: new Map(),
    warned: new Set(),
    recordings: [],
    panelStarted: false,
    shownActive: false,
    statusFailed: null,
  };

  const status = () => rec.current?.status ?? null;
  const isActive = () => ACTIVE.includes(status());

  async function recordOf(id) {
    return isTransferId(id) ? store.getTransfer(id) : null;
  }

  const {
    submitRecording, resubmitDue, importCandidate, importAudio, importChosenAudio,
    processingControl, toggleKeep, deleteRecording, isControlling,
  } = createRecordingSubmission({ d, controller, recordingStore, rec, recordOf, renderPhotos });

  const { listedRecordings, initialize, poll } = createRecorderWatch({
    d, controller, rec, clock, isActive, status, setCurrent, refreshCurrentRecord, renderControls, resubmitDue,
  });

  // --- controls -----------------------------------------------------------------------

  let currentRecord = null;
  async function refreshCurrentRecord() {
    currentRecord = rec.current ? await recordOf(rec.current.recordingId).catch(() => null) : null;
  }

  function renderControls() {
    const state = status();
    const active = CAPTURING.includes(state);
    const completedDraft = state === 'completed' && (currentRecord === null || isDraft(currentRecord));
    const consoleEl = $('recording-console');
    if (consoleEl) consoleEl.dataset.recordingState = state ?? 'idle';
    let stateText = CONSOLE_TEXTS.stateIdle;
    if (state === 'starting') stateText = CONSOLE_TEXTS.stateStarting;
    else if (state === 'paused') stateText = CONSOLE_TEXTS.statePaused;
    else if (state === 'recording') stateText = CONSOLE_TEXTS.stateRecording;
    else if (completedDraft) stateText = CONSOLE_TEXTS.stateDraft;
    else if (state === 'completed') stateText = CONSOLE_TEXTS.stateCompleted;
    const set = (id, apply) => {
      const node = $(id);
      if (node) apply(node);
    };
    set('recording-state', (node) => { node.textContent = stateText; });
    const duration = clockText(rec.current?.durationMs);
    set('recording-timer', (node) => { node.textContent = duration; });
    let entry = CONSOLE_TEXTS.entryIdle;
    let label = CONSOLE_TEXTS.labelStart;
    if (state === 'starting') {
      entry = CONSOLE_TEXTS.entryStarting;
      label = CONSOLE_TEXTS.labelStarting;
    } else if (active) {
      entry = `${state === 'paused' ? CONSOLE_TEXTS.resume : CONSOLE_TEXTS.pause} ${duration}`;
      label = state === 'paused' ? CONSOLE_TEXTS.labelResume : CONSOLE_TEXTS.labelPause;
    }
    set('record-entry-label', (node) => { node.textContent = entry; });
    const operating = rec.operation !== null;
    const jobRunning = rec.current ? ctx.runningIds.has(rec.current.recordingId) : false;
    for (const id of ['open-recordings', 'compose-record']) {
      set(id, (node) => {
        node.setAttribute('aria-label', label);
        node.disabled = operating || state === 'starting';
        // Only a change of state touches the class: the page starts without it.
        if (active !== rec.shownActive) node.classList.toggle('is-recording', active);
      });
    }
    rec.shownActive = active;
    set('compose-record', (node) => { node.title = label; });
    const busy = operating || rec.photoBusy;
    // Only real changes: the dock watches every `hidden` attribute of the page.
    const show = (id, visible, disabled = busy) => set(id, (node) => {
      if (node.hidden !== !visible) node.hidden = !visible;
      node.disabled = disabled;
    });
    show('recording-submit', completedDraft, busy || jobRunning);
    show('recording-pause', active);
    show('recording-stop', active);
    show('recording-cancel', active);
    show('recording-photo', (state === 'recording' || state === 'paused') && !desktop);
    show('recording-album', state === 'recording' || state === 'paused' || completedDraft, busy || jobRunning);
    show('record-entry-stop', active && state !== 'starting', false);
    set('recording-pause', (node) => {
      const paused = state === 'paused';
      const text = node.querySelector('span') ?? node;
      if (text !== node || node.children.length === 0) text.textContent = paused ? CONSOLE_TEXTS.resume : CONSOLE_TEXTS.pause;
      node.title = paused ? CONSOLE_TEXTS.labelResume : CONSOLE_TEXTS.labelPause;
      node.setAttribute('aria-label', node.title);
    });
    dock?.render({
      recording: rec.current,
      busy: operating,
      operation: rec.operation,
      photoBusy: rec.photoBusy,
      importOnly: false,
      updateBlocked: d.blockedByUpdate(),
    });
  }

  function setCurrent(record) {
    const before = rec.current;
    rec.current = record ?? null;
    if (record?.errorCode === 'recording_storage_backpressure' && !rec.warned.has(record.recordingId)) {
      rec.warned.add(record.recordingId);
      ctx.showToast(CONSOLE_TEXTS.backpressure);
    }
    if (before?.recordingId !== record?.recordingId || before?.status !== record?.status) {
      refreshCurrentRecord().then(renderControls, () => {});
    }
    renderControls();
  }

  // --- recorder operations ----------------------------------------------------------------

  async function scopeFields() {
    const config = await d.readConfig();
    const complete = config.serverUrl !== '' && config.serverToken !== '' && config.vaultKey !== '' && ctx.scope !== null;
    return { config, vaultId: complete ? ctx.scope.vaultId : null, destination: complete ? ctx.scope.destination : null };
  }

  async function startRecording(recordingId, shortcutRequestId) {
    const { vaultId, destination } = await scopeFields();
    const id = isTransferId(recordingId) ? recordingId : crypto.randomUUID();
    if (await recordOf(id)) return { handled: true, recording: rec.current };
    await store.putTransfer({
      id,
      kind: 'recording',
      localState: 'capturing',
      submitRequested: false,
      autoSubmitOnStop: true,
      vaultId,
      destination,
      sourceRecordingId: id,
      createdAt: clock.now(),
      metadata: { name: CONSOLE_TEXTS.draftName, durationMs: 0 },
    });
    const started = await controller.start({ recordingId: id, ...(shortcutRequestId ? { shortcutRequestId } : {}) });
    if (started?.recordingId === id && started.status !== 'cancelled') {
      await store.patchTransfer(id, {
        createdAt: Number.isFinite(started.startedAt) ? started.startedAt : clock.now(),
        metadata: { name: started.name ?? CONSOLE_TEXTS.draftName, durationMs: started.durationMs ?? 0 },
      }, ['cancelled']);
    }
    if (!desktop) ctx.showToast(CONSOLE_TEXTS.browserStart);
    return started;
  }

  async function recordingOperation(op, { recordingId = null, shortcutRequestId = null } = {}) {
    if (rec.operation !== null) return { handled: false, busy: true, recording: rec.current };
    rec.operation = op;
    renderControls();
    try {
      let recording;
      if (op === 'start') {
        recording = await startRecording(recordingId, shortcutRequestId);
        if (recording?.handled) return { handled: true, busy: false, recording: rec.current };
      } else if (op === 'pause') {
        recording = await controller.pause();
      } else if (op === 'resume') {
        recording = await controller.resume();
      } else if (op === 'stop') {
        recording = await controller.stop();
        if (recording?.status === 'completed') {
          const done = await afterStop(recording);
          ctx.showToast(done ? CONSOLE_TEXTS.stoppedSubmitted : CONSOLE_TEXTS.stoppedDraft);
        }
      }
      setCurrent(recording ?? (await controller.status()));
      await listedRecordings();
      await d.reload();
      d.renderList();
      renderPhotos().catch(() => {});
      return { handled: true, busy: false, recording: rec.current };
    } catch (error) {
      d.report(error);
      return { handled: false, busy: false, recording: rec.current, error };
    } finally {
      rec.operation = null;
      await refreshCurrentRecord().catch(() => {});
      renderControls();
    }
  }

  async function afterStop(recording) {
    const id = recording.recordingId;
    const record = await recordOf(id);
    if (!record || deleted(record) || record.localState === 'cancelled') return false;
    if (submitted(record)) return true;
    if (!['capturing', 'draft', 'interrupted'].includes(record.localState)) return false;
    const { config, vaultId, destination } = await scopeFields();
    const auto = record.autoSubmitOnStop === true && record.autoSubmissionStarted !== true
      && vaultId !== null && record.vaultId === vaultId && record.destination === destination
      && !(recording.capturePending > 0) && !rec.photoBusy;
    if (record.localState === 'draft' && !auto) return false;
    await store.patchTransfer(id, {
      localState: 'draft',
      endedAt: recording.endedAt,
      byteLength: recording.byteLength,
      metadata: { name: recording.name, durationMs: recording.durationMs },
      ...(auto ? { submitRequested: true, autoSubmissionStarted: true } : {}),
    }, ['cancelled']);
    if (!auto) return false;
    submitRecording(recording, { config }).catch(() => {});
    return true;
  }

  // --- photos ----------------------------------------------------------------------------------

  async function photoCount(recordingId) {
    if (desktop) {
      const photos = await call('native_recording_photos', { recordingId });
      return Array.isArray(photos) ? photos.length : 0;
    }
    return (await recordingStore.photos(recordingId)).length;
  }

  async function addFromAlbum(recording = rec.current) {
    const id = recording?.recordingId;
    if (!id || !['recording', 'paused', 'completed'].includes(recording.status)) {
      throw fail(CONSOLE_TEXTS.notADraft, 'recording_not_a_draft');
    }
    const record = await recordOf(id);
    if (record && (staged(record) || submitted(record) || record.localState === 'cancelled')) {
      throw fail(CONSOLE_TEXTS.notADraft, 'recording_not_a_draft');
    }
    if (ctx.runningIds.has(id)) throw fail(CONSOLE_TEXTS.notADraft, 'recording_not_a_draft');
    if (isSet(record?.vaultId) && (record.vaultId !== ctx.scope?.vaultId
      || (isSet(record.destination) && record.destination !== ctx.scope?.destination))) {
      throw fail(CONSOLE_TEXTS.photoScope, 'transfer_scope_changed');
    }
    if ((await photoCount(id)) >= MEETING_PHOTO_LIMIT) {
      ctx.showToast(CONSOLE_TEXTS.photoLimit);
      return;
    }
    if (!desktop) {
      rec.pendingPhoto = { recordingId: id, offsetMs: recording.durationMs ?? 0, paused: recording.status === 'paused', allowDraft: true };
      $('recording-album-input')?.click();
      return;
    }
    rec.photoBusy = true;
    renderControls();
    try {
      await call('native_recording_photo_pick', { recordingId: id });
    } finally {
      rec.photoBusy = false;
      renderControls();
    }
    await renderPhotos(id);
  }

  async function takePhoto() {
    const recording = rec.current;
    if (!recording || !['recording', 'paused'].includes(recording.status) || desktop) return;
    if ((await photoCount(recording.recordingId)) >= MEETING_PHOTO_LIMIT) {
      ctx.showToast(CONSOLE_TEXTS.photoLimit);
      return;
    }
    rec.pendingPhoto = {
      recordingId: recording.recordingId, offsetMs: recording.durationMs ?? 0, paused: recording.status === 'paused', allowDraft: false,
    };
    $('recording-photo-input')?.click();
  }

  // A chosen image of the browser build, compressed and stored.
  async function addChosenPhoto(file) {
    const pending = rec.pendingPhoto;
    rec.pendingPhoto = null;
    if (!pending || !file) return;
    rec.photoBusy = true;
    renderControls();
    try {
      if ((await photoCount(pending.recordingId)) >= MEETING_PHOTO_LIMIT) {
        ctx.showToast(CONSOLE_TEXTS.photoLimit);
        return;
      }
      const photo = await compressPhotoFile(file, {
        recordingId: pending.recordingId, offsetMs: pending.offsetMs, paused: pending.paused,
      });
      await recordingStore.addPhoto(photo, { allowDraft: pending.allowDraft });
    } finally {
      rec.photoBusy = false;
      renderControls();
    }
    await renderPhotos(pending.recordingId);
  }

  async function renderPhotos(recordingId = rec.current?.recordingId) {
    const generation = ++rec.photoGeneration;
    const area = $('recording-photos');
    if (!area) return;
    const photos = recordingId ? await (desktop
      ? call('native_recording_photos', { recordingId }).then((list) => (Array.isArray(list) ? list : []))
      : recordingStore.photos(recordingId)) : [];
    const record = recordingId ? await recordOf(recordingId) : null;
    const cards = [];
    const shown = new Map();
    for (const photo of photos) {
      let blob = photo.blob ?? null;
      if (desktop) {
        if (!Number.isSafeInteger(photo.byteLength) || photo.byteLength < 1 || photo.byteLength > MEETING_PHOTO_MAX_BYTES) {
          throw fail(CONSOLE_TEXTS.photoInvalid, 'recording_photo_invalid');
        }
        const bytes = await mediaFileSource(photo, call).read(0, photo.byteLength);
        blob = new Blob([bytes], { type: photo.mime });
      }
      if (generation !== rec.photoGeneration) return;
      const url = rec.photoUrls.get(photo.photoId) ?? ctx.window.URL.createObjectURL(blob);
      shown.set(photo.photoId, url);
      const time = clockText(photo.offsetMs);
      const card = document.createElement('figure');
      card.className = 'recording-photo';
      const open = document.createElement('button');
      open.type = 'button';
      open.setAttribute('aria-label', CONSOLE_TEXTS.photoOpen(time));
      const image = document.createElement('img');
      image.alt = CONSOLE_TEXTS.photoAlt;
      image.src = url;
      open.append(image);
      open.addEventListener('click', () => openViewer(photo, url));
      const caption = document.createElement('figcaption');
      caption.textContent = time + (photo.paused ? CONSOLE_TEXTS.photoPaused : CONSOLE_TEXTS.photoAt);
      card.append(open, caption);
      if (!staged(record) && !submitted(record) && record?.localState !== 'cancelled') {
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'utility-link danger-link';
        remove.textContent = CONSOLE_TEXTS.photoDelete;
        remove.addEventListener('click', () => {
          removePhoto(recordingId, photo.photoId).catch((error) => d.report(error));
        });
        card.append(remove);
      }
      cards.push(card);
    }
    if (generation !== rec.photoGeneration) return;
    for (const [photoId, url] of rec.photoUrls) {
      if (!shown.has(photoId)) ctx.window.URL.revokeObjectURL(url);
    }
    rec.photoUrls = shown;
    area.replaceChildren(...cards);
    if (area.hidden !== (cards.length === 0)) area.hidden = cards.length === 0;
  }

  // The photo viewer: a modal over the station, closed with it.
  let viewer = null;
  function closeViewer() {
    if (viewer?.open) viewer.close();
    viewer?.remove();
    viewer = null;
  }

  function openViewer(photo, url) {
    closeViewer();
    viewer = document.createElement('dialog');
    viewer.className = 'recording-photo-viewer';
    viewer.setAttribute('aria-label', CONSOLE_TEXTS.photoPreview);
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'utility-link';
    close.textContent = CONSOLE_TEXTS.previewClose;
    close.addEventListener('click', closeViewer);
    const save = document.createElement('button');
    save.type = 'button';
    save.className = 'utility-secondary';
    save.textContent = CONSOLE_TEXTS.photoExport;
    save.addEventListener('click', () => {
      exportPhoto(photo, url).catch((error) => d.report(error));
    });
    const image = document.createElement('img');
    image.alt = CONSOLE_TEXTS.photoPreview;
    image.src = url;
    viewer.append(close, save, image);
    viewer.addEventListener('click', (event) => {
      if (event.target === viewer) closeViewer();
    });
    viewer.addEventListener('cancel', (event) => {
      event.preventDefault();
      closeViewer();
    });
    document.body.append(viewer);
    viewer.showModal();
  }

  async function exportPhoto(photo, url) {
    if (desktop) {
      await call('native_file_export', { handle: photo.handle });
      return;
    }
    const link = document.createElement('a');
    link.href = url;
    link.download = photo.name ?? CONSOLE_TEXTS.photoFileName;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
  }

  $('utility-dialog')?.addEventListener('close', closeViewer);

  async function removePhoto(recordingId, photoId) {
    const record = await recordOf(recordingId);
    if (staged(record) || submitted(record) || record?.localState === 'cancelled') {
      ctx.showToast(CONSOLE_TEXTS.photoSealed);
      return;
    }
    if (desktop) await call('native_recording_photo_discard', { recordingId, photoId });
    else await recordingStore.discardPhoto?.(photoId);
    await renderPhotos(recordingId);
  }

  // --- abandoning -----------------------------------------------------------------------------

  async function abandonRecording(recordingId = rec.current?.recordingId) {
    if (!recordingId) return;
    const refused = (record) => staged(record) || (submitted(record) && record.localState !== 'draft')
      || ctx.runningIds.has(recordingId);
    if (refused(await recordOf(recordingId))) {
      ctx.showToast(CONSOLE_TEXTS.abandonRefused);
      return;
    }
    const yes = await ctx.confirm({
      title: CONSOLE_TEXTS.abandonTitle, message: CONSOLE_TEXTS.abandonMessage, confirmLabel: CONSOLE_TEXTS.abandonButton, danger: true,
    });
    if (!yes) return;
    const record = await recordOf(recordingId);
    if (refused(record)) {
      ctx.showToast(CONSOLE_TEXTS.abandonChanged);
      return;
    }
    if (record) {
      await store.patchTransfer(recordingId, { localState: 'cancelled', submitRequested: false, cancelledAt: clock.now() });
    }
    const cancelled = await controller.cancel(recordingId);
    ctx.showToast(cancelled?.cleanupPending === true ? CONSOLE_TEXTS.abandonPending : CONSOLE_TEXTS.abandoned);
    setCurrent(await controller.status());
    await d.reload();
    d.renderList();
    await renderPhotos().catch(() => {});
  }

  // The recorder's part of an expired recording's clean-up.
  async function discardRecording(recordingId) {
    if (desktop) await call('native_recording_discard', { recordingId });
    else await recordingStore.discard(recordingId);
  }

  async function exportRecording(recording, signal) {
    if (desktop) {
      const answer = await call('native_file_export', { handle: recording.handle ?? recording.recordingId });
      if (answer?.saved === true) ctx.showToast(CONSOLE_TEXTS.exported);
      return;
    }
    const source = await recordingStore.source(recording);
    if (!(source.byteLength > 0)) throw fail(CONSOLE_TEXTS.exportEmpty, 'recording_empty');
    const parts = [];
    for (let start = 0; start < source.byteLength; start += 8_388_608) {
      if (signal?.aborted) throw signal.reason;
      parts.push(await source.read(start, Math.min(source.byteLength, start + 8_388_608)));
    }
    const blob = new Blob(parts, { type: source.mime });
    const link = document.createElement('a');
    link.href = ctx.window.URL.createObjectURL(blob);
    link.download = source.name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    clock.setTimeout(() => ctx.window.URL.revokeObjectURL(link.href), 60_000);
    ctx.showToast(CONSOLE_TEXTS.exportedPartial);
  }

  // --- list entries and card buttons ----------------------------------------------------------

  // The recorder's finished recordings that have no transfer record yet.
  function localEntries() {
    const ids = new Set(ctx.records.map((record) => record.id));
    return rec.recordings.filter((entry) => ['completed', 'interrupted'].includes(entry?.status)
      && !ids.has(entry.recordingId))
      .map((entry) => ({
        id: entry.recordingId,
        kind: 'recording',
        createdAt: entry.startedAt,
        byteLength: entry.byteLength,
        localOnly: true,
        recording: entry,
        sourceRecordingId: entry.recordingId,
        metadata: { name: entry.name, durationMs: entry.durationMs },
        localState: entry.status === 'interrupted' ? 'interrupted' : 'draft',
      }));
  }

  // The state line of a recording card, or null for the station's own.
  function stateLabel(record) {
    if (record.kind !== 'recording') return null;
    if (record.localState === 'duplicate') {
      return isSet(record.duplicateReceipt?.noteId ?? record.noteId)
        ? CONSOLE_TEXTS.duplicateLinked : CONSOLE_TEXTS.duplicateWaiting;
    }
    const entry = record.recording
      ?? rec.recordings.find((item) => item?.recordingId === (record.sourceRecordingId ?? record.id));
    if (entry?.errorCode === 'recording_storage_backpressure') return CONSOLE_TEXTS.backpressureLine;
    if (record.status === 'ready' && record.localState === 'uploaded') return describeProcessing(record, clock.now()).label;
    return null;
  }

  // Extra lines of a recording card.
  function extraLines(record) {
    if (record.kind !== 'recording') return [];
    if (record.localState === 'draft') return [CONSOLE_TEXTS.draftLine];
    if (record.localState === 'duplicate') return [CONSOLE_TEXTS.duplicateLine];
    if (record.status === 'ready' && record.localState === 'uploaded') {
      const { detail } = describeProcessing(record, clock.now());
      const lines = detail ? [detail] : [];
      if (Number.isFinite(record.updatedAt)) {
        const at = new Date(record.updatedAt);
        const two = (n) => String(n).padStart(2, '0');
        lines.push(CONSOLE_TEXTS.lastResponse(at.getMonth() + 1, at.getDate(), `${two(at.getHours())}:${two(at.getMinutes())}`));
      }
      return lines;
    }
    return [];
  }

  // Buttons of a recording card ahead of the station's own.
  function buttonsFor(record) {
    const buttons = [];
    if (record.kind !== 'recording') return buttons;
    const entry = record.recording
      ?? rec.recordings.find((item) => item?.recordingId === (record.sourceRecordingId ?? record.id));
    const running = ctx.runningIds.has(record.id);
    if (record.localOnly === true && entry?.status === 'completed') {
      buttons.push({ label: CONSOLE_TEXTS.submitLocal, action: 'submit-recording', run: () => submitRecording(entry, { adopt: true }) });
    } else if (isDraft(record) && entry?.status === 'completed' && !running) {
      buttons.push({ label: CONSOLE_TEXTS.submitDraft, action: 'submit-recording', run: () => submitRecording(entry, { adopt: true }) });
    }
    if (entry && !staged(record) && (record.localState === 'draft' || record.localState === 'interrupted')) {
      if (entry.status === 'completed') {
        buttons.push({ label: CONSOLE_TEXTS.albumCard, action: 'album', run: () => addFromAlbum(entry) });
      }
      buttons.push({
        label: CONSOLE_TEXTS.showPhotos,
        action: 'photos',
        run: async () => {
          await renderPhotos(entry.recordingId);
          $('recording-photos')?.scrollIntoView?.();
        },
      });
    }
    if (record.localState === 'duplicate' && isSet(record.noteId ?? record.duplicateReceipt?.noteId)) {
      buttons.push({ label: CONSOLE_TEXTS.openOriginalNote, action: 'open-note', run: () => openNote(record.noteId ?? record.duplicateReceipt.noteId) });
    }
    const ready = record.status === 'ready' && record.localState === 'uploaded';
    if (!ready && entry && ['completed', 'interrupted'].includes(entry.status)) {
      buttons.push({ label: CONSOLE_TEXTS.exportButton, action: 'export-recording', run: () => exportRecording(entry) });
    }
    if (ready) {
      const processing = describeProcessing(record, clock.now());
      const busy = isControlling(record.id);
      if (isSet(record.noteId)) buttons.push({ label: CONSOLE_TEXTS.openNote, action: 'open-note', run: () => openNote(record.noteId) });
      if (processing.canViewTranscript) {
        buttons.push({ label: CONSOLE_TEXTS.openTranscript, action: 'transcript', run: () => openNote(`recording-${record.id}-transcript`) });
      }
      if (processing.canRetry) {
        buttons.push({
          label: record.controlState === 'cancelled' ? CONSOLE_TEXTS.reprocess : CONSOLE_TEXTS.continueProcessing,
          action: 'retry-processing',
          run: () => processingControl(record, 'retry'),
          disabled: busy,
        });
      }
      if (processing.canCancel) {
        buttons.push({ label: CONSOLE_TEXTS.cancelProcessing, action: 'cancel-processing', run: () => processingControl(record, 'cancel'), disabled: busy });
      }
      buttons.push({
        label: record.keep === true ? CONSOLE_TEXTS.keepOff : CONSOLE_TEXTS.keepOn, action: 'keep', run: () => toggleKeep(record),
      });
    }
    return buttons;
  }

  // Whether the station's own delete button stands for this recording card;
  // recordings get theirs here.
  function ownDelete(record) {
    if (record.kind !== 'recording' || record.localOnly === true) return null;
    if (record.localDeleteRequested === true && record.localDeleteState !== 'complete') return null;
    if (record.localState === 'duplicate') {
      if (record.photoCount > 0) return { label: CONSOLE_TEXTS.deleteUnmerged, action: 'delete', run: () => deleteRecording(record), danger: true };
      return { label: CONSOLE_TEXTS.deleteCopy, action: 'delete', run: () => deleteRecording(record), danger: true };
    }
    if (['pending', 'blocked'].includes(record.expiryCleanupState) || record.deleteRequested === true) return false;
    const ready = record.status === 'ready';
    if (ready && record.processingVersion !== 2) return false;
    return { label: CONSOLE_TEXTS.deleteRecording, action: 'delete', run: () => deleteRecording(record), danger: true };
  }

  const openNote = (noteId) => {
    d.closeDialog();
    ctx.openNote(noteId);
  };

  // --- dock, shortcut handler and sources panel ----------------------------------------------

  function isBusy() {
    return d.blockedByUpdate() || rec.operation !== null || rec.photoBusy || rec.pendingPhoto !== null
      || ctx.saveTokens.savingCount > 0 || panel.isBusy() || d.isOtherDialogOpen();
  }

  const dock = RecordingDock({
    document,
    onToggle: () => recordingOperation(status() === 'paused' ? 'resume' : 'pause'),
    onStop: () => recordingOperation('stop'),
    onDetails: () => d.openView('recording'),
    onDiscard: () => abandonRecording(),
    onError: (error) => d.report(error),
  });

  const shortcuts = RecordingShortcutHandler({
    isBusy,
    current: () => controller.status(),
    lookup: async (recordingId) => {
      const record = await recordOf(recordingId);
      if (record && (deleted(record) || record.localState === 'cancelled')) return { recordingId, status: 'cancelled' };
      const entry = (await listedRecordings()).find((item) => item?.recordingId === recordingId);
      if (entry) return entry;
      return record ? { recordingId, status: 'interrupted' } : null;
    },
    start: (recordingId, requestId) => shortcutOperation('start', { recordingId, shortcutRequestId: requestId }),
    stop: async (recordingId) => {
      const current = rec.current;
      if (current?.recordingId !== recordingId || !['recording', 'paused'].includes(current.status)) return true;
      return shortcutOperation('stop', {});
    },
    complete: (recording) => submitRecording(recording).catch(() => null),
    open: () => d.openView('recording'),
  });

  async function shortcutOperation(op, options) {
    if (rec.operation !== null || rec.photoBusy || d.blockedByUpdate()) return false;
    const result = await recordingOperation(op, options);
    if (result.handled) return true;
    if (HANDLED_SHORTCUT_CODES.includes(result.error?.code)) return true;
    throw result.error;
  }

  const panel = RecordingSourcesPanel({
    document,
    native: desktop,
    nativeMac: d.nativeMac === true,
    callNative: call,
    configuration: () => d.readConfig(),
    importCandidate,
    report: (error) => d.report(error),
    readMeta: d.readMeta,
    writeMeta: d.writeMeta,
    now: () => clock.now(),
  });

  // --- page controls -------------------------------------------------------------------------

  function entryClick({ open }) {
    const state = status();
    if (state === 'recording') return recordingOperation('pause');
    if (state === 'paused') return recordingOperation('resume');
    if (open) d.openView('recording');
    if (state === 'starting' || state === 'stopping') return null;
    return recordingOperation('start');
  }

  function install() {
    const run = (task) => {
      Promise.resolve().then(task).catch((error) => {
        if (error?.name !== 'AbortError') d.report(error);
      });
    };
    const notice = $('recording-notice');
    if (notice) notice.textContent = desktop ? CONSOLE_TEXTS.notice : CONSOLE_TEXTS.noticeBrowser;
    $('open-recordings')?.addEventListener('click', (event) => {
      event.stopImmediatePropagation();
      run(() => entryClick({ open: true }));
    }, { capture: true });
    $('compose-record')?.addEventListener('click', () => run(() => entryClick({ open: false })));
    $('record-entry-stop')?.addEventListener('click', (event) => {
      event.stopPropagation();
      d.openView('recording');
      run(() => recordingOperation('stop'));
    });
    $('recording-pause')?.addEventListener('click', () => run(() => recordingOperation(status() === 'paused' ? 'resume' : 'pause')));
    $('recording-stop')?.addEventListener('click', () => run(() => recordingOperation('stop')));
    $('recording-cancel')?.addEventListener('click', () => run(() => abandonRecording()));
    $('recording-submit')?.addEventListener('click', () => run(() => rec.current && submitRecording(rec.current, { adopt: true })));
    $('recording-album')?.addEventListener('click', () => run(() => addFromAlbum()));
    $('recording-photo')?.addEventListener('click', () => run(() => takePhoto()));
    $('import-recording')?.addEventListener('click', () => run(() => importAudio()));
    for (const id of ['recording-photo-input', 'recording-album-input']) {
      const input = $(id);
      input?.addEventListener('change', () => {
        const [file] = [...(input.files ?? [])];
        input.value = '';
        if (file) run(() => addChosenPhoto(file));
        else rec.pendingPhoto = null;
      });
      input?.addEventListener('cancel', () => { rec.pendingPhoto = null; });
    }
    const audioInput = $('recording-file-input');
    audioInput?.addEventListener('change', () => {
      const files = [...(audioInput.files ?? [])];
      audioInput.value = '';
      run(() => importChosenAudio(files));
    });
    controller.subscribe((record) => setCurrent(record));
  }

  return {
    install,
    initialize,
    poll,
    renderControls,
    refreshDock: () => dock?.refreshVisibility?.(),
    openedView: (view) => {
      if (view === 'recording' && !rec.panelStarted) {
        rec.panelStarted = true;
        panel.initialize().catch(() => {});
      }
      if (view === 'recording') renderPhotos().catch(() => {});
    },
    localEntries,
    buttonsFor,
    stateLabel,
    extraLines,
    ownDelete,
    processingControl,
    deleteRecording,
    exportRecording,
    recording: () => rec.operation !== null || isActive(),
    busy: () => rec.photoBusy,
    isBusy,
    handleShortcut: (request) => shortcuts.handle(request),
    recordingOperation,
    afterStop,
    submitRecording,
    renderPhotos,
    abandonRecording,
    discardRecording,
    importCandidate,
    controller,
    status: () => controller.status(),
  };
}
