// Tab and Shift+Tab cycle inside a part of the page, as in a desktop window:
// from its last control Tab goes to its first and Shift+Tab from the first to
// the last. In the desktop app the web view would otherwise hand the focus to
// the window, where it stays, and keys typed afterwards reach no page element.

const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex], [contenteditable]';

// WebKitGTK reports Shift+Tab (ISO_Left_Tab) with the key "Unidentified"; its
// code is still "Tab".
export function isTabKey(event) {
  return (event.key === 'Tab' || event.code === 'Tab') && !event.altKey && !event.ctrlKey && !event.metaKey;
}

function reachable(element) {
  return !element.disabled && element.tabIndex >= 0 && element.getClientRects().length > 0
    && element.closest('[inert]') === null;
}

/** The elements of `scope` that Tab can reach, in document order. */
export function tabbableIn(scope) {
  return [...scope.querySelectorAll(FOCUSABLE)].filter(reachable);
}

/**
 * Handles a Tab keydown that would leave `scope`: when no reachable element
 * comes after the focused one (before it, with Shift), or the focus is not in
 * `scope` at all, focuses the first (the last) one and prevents the default.
 * Any other Tab is left to the browser. True when it moved the focus.
 */
export function cycleFocus(scope, event) {
  if (!scope || event.defaultPrevented || !isTabKey(event)) return false;
  const items = tabbableIn(scope);
  if (items.length === 0) return false;
  const active = scope.ownerDocument.activeElement;
  const inside = active !== null && active !== scope.ownerDocument.body && scope.contains(active);
  const { Node } = scope.ownerDocument.defaultView;
  let target = null;
  if (event.shiftKey) {
    const before = inside && items.some((item) => item !== active
      && (active.compareDocumentPosition(item) & (Node.DOCUMENT_POSITION_PRECEDING | Node.DOCUMENT_POSITION_CONTAINS))
        === Node.DOCUMENT_POSITION_PRECEDING);
    if (!before) target = items[items.length - 1];
  } else {
    const after = inside && items.some((item) => item !== active
      && (active.compareDocumentPosition(item) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
    if (!after) target = items[0];
  }
  if (target === null) return false;
  event.preventDefault();
  target.focus();
  return true;
}
