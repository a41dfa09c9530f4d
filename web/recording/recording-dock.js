// RecordingDock: the small floating bar that stays on screen while a
// recording is active, to pause, resume, stop, open the recording's
// materials or delete it from anywhere in the app. It shows nothing by
// itself: the transfer station renders it with the current record and its
// busy flags. It steps aside while any dialog or the settings overlay is
// open, and comes back when they close, without a new render.

import { RECORDING_DOCK_TEXTS as T } from './texts.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const ACTIVE = new Set(['starting', 'recording', 'paused', 'stopping']);

// Element lists of each icon inside the 24 × 24 view box.
const ICONS = Object.freeze({
  pause: [['path', { d: 'M8 5v14M16 5v14' }]],
  resume: [['path', { d: 'm8 5 11 7-11 7Z' }]],
  stop: [['rect', { x: '6', y: '6', width: '12', height: '12', rx: '1' }]],
  details: [['rect', { x: '4', y: '5', width: '16', height: '14', rx: '2' }], ['path', { d: 'm4 15 5-5 4 4 3-2 4 4' }]],
  discard: [['path', { d: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 10v7m4-7v7' }]],
});

// "mm:ss" of a duration; minutes grow past two digits when they must.
export function formatRecordingTime(durationMs) {
  const ms = typeof durationMs === 'number' && Number.isFinite(durationMs) && durationMs > 0 ? durationMs : 0;
  const seconds = Math.floor(ms / 1000);
  const minutes = Math.floor(seconds / 60);
  return `${String(minutes).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}

// The view model of a render input.
export function recordingDockView({
  recording = null, busy = false, operation = null, photoBusy = false, importOnly = false, updateBlocked = false,
} = {}) {
  const status = recording?.status ?? null;
  const visible = !importOnly && ACTIVE.has(status);
  const saving = status === 'stopping' || (busy && operation === 'stop');
  let statusText = T.recording;
  if (status === 'starting') statusText = T.starting;
  else if (saving) statusText = T.saving;
  else if (busy) statusText = T.updating;
  else if (status === 'paused') statusText = T.paused;
  const paused = status === 'paused';
  const canToggle = visible && status !== 'starting' && status !== 'stopping' && !busy && !updateBlocked;
  return {
    visible,
    state: visible ? status : 'idle',
    time: formatRecordingTime(recording?.durationMs),
    statusText,
    toggleText: paused ? T.resume : T.pause,
    toggleLabel: paused ? T.resumeLabel : T.pauseLabel,
    toggleIcon: paused ? 'resume' : 'pause',
    canToggle,
    canStop: canToggle && !photoBusy,
    canDiscard: visible && !saving && !updateBlocked,
    canOpenDetails: visible && !saving && !updateBlocked,
  };
}

function createIcon(document, name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const [tag, attributes] of ICONS[name]) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, value);
    svg.append(shape);
  }
  return svg;
}

/**
 * Options: `document`, `onToggle`, `onStop`, `onDetails`, `onDiscard`,
 * `onError` (gets what an action threw or rejected with) and
 * `MutationObserver` (by default the document window's).
 */
export function RecordingDock({
  document = globalThis.document, onToggle, onStop, onDetails, onDiscard, onError = () => {},
  MutationObserver: Observer = document?.defaultView?.MutationObserver,
} = {}) {
  let destroyed = false;
  let view = recordingDockView();

  const section = document.createElement('section');
  section.className = 'recording-dock';
  section.id = 'recording-dock';
  section.hidden = true;
  section.setAttribute('aria-label', T.label);

  const meta = document.createElement('div');
  meta.className = 'recording-dock-meta';
  const status = document.createElement('p');
  status.className = 'recording-dock-status';
  status.id = 'recording-dock-status';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  status.setAttribute('aria-atomic', 'true');
  const time = document.createElement('output');
  time.className = 'recording-dock-time';
  time.id = 'recording-dock-time';
  time.setAttribute('aria-label', T.timeLabel);
  time.setAttribute('aria-live', 'off');
  meta.append(status, time);

  const actions = document.createElement('div');
  actions.className = 'recording-dock-actions';
  const buttons = {};
  const handlers = { toggle: onToggle, stop: onStop, details: onDetails, discard: onDiscard };
  for (const [key, icon, text] of [
    ['toggle', 'pause', T.pause], ['stop', 'stop', T.stop], ['details', 'details', T.details], ['discard', 'discard', T.discard],
  ]) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `recording-dock-action recording-dock-${key}`;
    button.id = `recording-dock-${key}`;
    const label = document.createElement('span');
    label.textContent = text;
    button.append(createIcon(document, icon), label);
    button.addEventListener('click', () => {
      if (destroyed || section.hidden || button.disabled) return;
      try {
        const result = handlers[key]?.();
        if (result && typeof result.then === 'function') result.then(undefined, (error) => onError(error));
      } catch (error) {
        onError(error);
      }
    });
    buttons[key] = { button, label, icon };
    actions.append(button);
  }
  section.append(meta, actions);
  document.body.append(section);

  function covered() {
    if (document.hidden) return true;
    if (document.querySelector('dialog[open]')) return true;
    const overlay = document.getElementById('settings-overlay');
    return Boolean(overlay && !overlay.hidden);
  }

  function refreshVisibility() {
    if (destroyed) return;
    const shown = view.visible && !covered();
    // Only real changes: our own attribute changes reach the observer too.
    if (section.hidden === shown) section.hidden = !shown;
    if (document.body.classList.contains('has-recording-dock') !== shown) {
      document.body.classList.toggle('has-recording-dock', shown);
    }
  }

  const observer = typeof Observer === 'function' ? new Observer(() => refreshVisibility()) : null;
  observer?.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['open', 'hidden'] });
  const onClose = () => refreshVisibility();
  const onVisibility = () => refreshVisibility();
  document.addEventListener('close', onClose, true);
  document.addEventListener('visibilitychange', onVisibility);

  function render(input) {
    if (destroyed) return;
    view = recordingDockView(input ?? {});
    section.setAttribute('data-recording-state', view.state);
    if (status.textContent !== view.statusText) status.textContent = view.statusText;
    time.textContent = view.time;
    const toggle = buttons.toggle;
    toggle.label.textContent = view.toggleText;
    if (toggle.icon !== view.toggleIcon) {
      toggle.button.querySelector('svg')?.replaceWith(createIcon(document, view.toggleIcon));
      toggle.icon = view.toggleIcon;
    }
    const states = {
      toggle: [view.canToggle, view.toggleLabel],
      stop: [view.canStop, T.stopLabel],
      details: [view.canOpenDetails, T.detailsLabel],
      discard: [view.canDiscard, T.discardLabel],
    };
    for (const [key, [enabled, label]] of Object.entries(states)) {
      const { button } = buttons[key];
      button.disabled = !enabled;
      button.setAttribute('aria-label', label);
      button.title = label;
    }
    refreshVisibility();
  }

  render({});

  return {
    render,
    refreshVisibility,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      observer?.disconnect();
      document.removeEventListener('close', onClose, true);
      document.removeEventListener('visibilitychange', onVisibility);
      section.remove();
      document.body.classList.remove('has-recording-dock');
    },
  };
}
