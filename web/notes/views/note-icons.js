// Inline icons of the note views, built as SVG nodes (never from markup).

const SVG_NS = 'http://www.w3.org/2000/svg';

export const ICON_PATHS = Object.freeze({
  restore: 'M4 12a8 8 0 1 0 2.34-5.66L4 8.68M4 4v4.68h4.68',
  trash: 'M4 7h16M9 7V4h6v3m3 0-1 13H7L6 7m4 4v5m4-5v5',
});

/** A 24 × 24 icon hidden from assistive technology, with one path. */
export function createIcon(doc, pathData) {
  const svg = doc.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const path = doc.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', pathData);
  svg.append(path);
  return svg;
}
