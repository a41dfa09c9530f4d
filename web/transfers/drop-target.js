// The page-wide drop target: shows the drop overlay while files are dragged
// over the window, whether the page sees the drag or only the native side
// does (the station re-raises the native drag as `orvane-transfer-drag-state`),
// and in the browser build hands a drop to the transfer station. In the
// desktop build the native intake makes a ticket of the same drop, so the
// page only keeps the browser from opening the file.

export const DRAG_STATE_EVENT = 'orvane-transfer-drag-state';
const TARGET_CLASS = 'is-transfer-drag-target';

function concernsFiles(event) {
  const data = event.dataTransfer;
  if (!data) return false;
  if (data.types && Array.from(data.types).includes('Files')) return true;
  if (data.items && Array.from(data.items).some((item) => item?.kind === 'file')) return true;
  return Boolean(data.files && data.files.length > 0);
}

export function TransferDropTarget({
  window,
  document = window.document,
  target = document,
  onDrop = null,
  nativeFiles = false,
  canAccept = () => true,
  onBlocked = () => {},
  onError = () => {},
}) {
  let entries = 0;
  let nativeDrag = false;

  const accepting = () => {
    try {
      return canAccept() === true;
    } catch {
      return false;
    }
  };

  function display() {
    const on = accepting() && (entries > 0 || nativeDrag);
    document.documentElement.classList.toggle(TARGET_CLASS, on);
    const hint = document.getElementById('transfer-drag-hint');
    if (hint) hint.hidden = !on;
  }

  function reset() {
    entries = 0;
    nativeDrag = false;
    display();
  }

  const onEnter = (event) => {
    if (!concernsFiles(event)) return;
    entries += 1;
    display();
  };
  const onOver = (event) => {
    if (!concernsFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = accepting() ? 'copy' : 'none';
    entries = Math.max(entries, 1);
    display();
  };
  const onLeave = (event) => {
    if (!concernsFiles(event)) return;
    entries = event.relatedTarget ? Math.max(0, entries - 1) : 0;
    display();
  };
  const onDropEvent = (event) => {
    if (!concernsFiles(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    reset();
    if (!accepting()) {
      onBlocked();
      return;
    }
    if (nativeFiles || typeof onDrop !== 'function') return;
    try {
      Promise.resolve(onDrop(event.dataTransfer)).catch((error) => onError(error));
    } catch (error) {
      onError(error);
    }
  };
  const onDragState = (event) => {
    nativeDrag = event?.detail?.active === true;
    if (!nativeDrag) entries = 0;
    display();
  };
  const onBlur = () => reset();

  const listeners = [
    [target, 'dragenter', onEnter, true],
    [target, 'dragover', onOver, true],
    [target, 'dragleave', onLeave, true],
    [target, 'drop', onDropEvent, true],
    [window, DRAG_STATE_EVENT, onDragState, false],
    [window, 'blur', onBlur, false],
  ];
  for (const [on, type, listener, capture] of listeners) on.addEventListener(type, listener, capture);

  return {
    reset,
    dispose() {
      for (const [on, type, listener, capture] of listeners) on.removeEventListener(type, listener, capture);
      reset();
    },
  };
}
