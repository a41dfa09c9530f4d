// Image references in note text: `![<name>](attachment:<id>)`.
// The merge, the list, the editor, the gallery, the share sheet and the
// Markdown folder engine all find references through this one pattern, so a
// reference means the same thing everywhere.

// The name may be empty but never holds "]" or a line feed; the id is
// UUID-shaped in any case and any version.
const REFERENCE_SOURCE =
  '!\\[([^\\]\\n]*)\\]\\(attachment:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\)';

function referencePattern() {
  // A fresh global pattern per call: a shared one would carry `lastIndex`
  // from one caller into the next.
  return new RegExp(REFERENCE_SOURCE, 'gi');
}

function textOf(text) {
  return text == null ? '' : String(text);
}

/**
 * References of a text in text order, without overlap: `id` (lower case),
 * `name` (as written), `index` (offset of the "!") and `end` (offset after
 * the ")"), offsets in UTF-16 code units. A missing text counts as empty.
 */
export function findAttachmentReferences(text) {
  const source = textOf(text);
  const references = [];
  for (const match of source.matchAll(referencePattern())) {
    references.push({
      id: match[2].toLowerCase(),
      name: match[1],
      index: match.index,
      end: match.index + match[0].length,
    });
  }
  return references;
}

/** The text with every reference removed and nothing put in its place. */
export function stripAttachmentReferences(text) {
  return textOf(text).replace(referencePattern(), '');
}
