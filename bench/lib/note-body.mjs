// The text of generated note `index`: `bytes` ASCII characters, a first line
// that names it, and no two alike, so no layer can profit from repetition.
// Self-contained, so pages get it as text (noteBody.toString()).
export function noteBody(index, bytes) {
  const filler = 'The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. ';
  let text = `Note ${index}\n`;
  let line = 0;
  while (text.length < bytes) {
    line += 1;
    text += `${index}.${line} ${filler}\n`;
  }
  return text.slice(0, bytes);
}
