// What jsdom leaves out of a page that these tests need.

/**
 * jsdom has the dialog element but not its methods. `fireClose(dispatch)`
 * says when the "close" event fires (the browser fires it from a later task;
 * a test picks the task source its clock drives); without it none fires.
 */
export function installDialogMethods(window, { fireClose } = {}) {
  const proto = window.HTMLDialogElement.prototype;
  proto.showModal = function showModal() {
    this.setAttribute('open', '');
  };
  proto.close = function close() {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    fireClose?.(() => this.dispatchEvent(new window.Event('close')));
  };
}

/**
 * The browser download: a click on a link with a `download` attribute is kept
 * from navigating and recorded in `downloads`, which is returned.
 */
export function recordDownloads(window, downloads = []) {
  window.document.addEventListener('click', (event) => {
    const link = event.target;
    if (link instanceof window.HTMLAnchorElement && link.hasAttribute('download')) {
      event.preventDefault();
      downloads.push({
        href: link.href, download: link.download, rel: link.rel, hidden: link.hidden, connected: link.isConnected,
      });
    }
  });
  return downloads;
}
