// QR drawing and reading for the pairing dialog. Both libraries are loaded
// on first use only, so pages that never pair never fetch them.

export const PAIRING_QR_OPTIONS = Object.freeze({
  width: 240,
  margin: 3,
  errorCorrectionLevel: 'M',
  color: Object.freeze({ dark: '#272923', light: '#ffffff' }),
});

// Pictures may be printed or shown in dark mode, so both polarities count.
export const PICTURE_READ_OPTIONS = Object.freeze({ inversionAttempts: 'attemptBoth' });

// CommonJS packages arrive wrapped differently under Node and the bundler.
function unwrap(module, pick) {
  for (const candidate of [module, module?.default, module?.default?.default]) {
    const found = pick(candidate);
    if (found) return found;
  }
  throw new TypeError('QR library did not load');
}

export async function loadQrGenerator() {
  const module = await import('qrcode');
  return unwrap(module, (candidate) => (typeof candidate?.toCanvas === 'function' ? candidate : null));
}

export async function loadQrReader() {
  const module = await import('jsqr');
  return unwrap(module, (candidate) => (typeof candidate === 'function' ? candidate : null));
}

export async function drawPairingQr(generator, canvas, text) {
  await generator.toCanvas(canvas, text, PAIRING_QR_OPTIONS);
  // The library sizes the canvas inline; the stylesheet owns its look.
  canvas.removeAttribute('style');
}

export function clearQrCanvas(canvas) {
  const context = canvas.getContext('2d');
  context?.clearRect(0, 0, canvas.width, canvas.height);
}

// The decoded text, or null when the pixels hold no readable QR code.
export function readQrPixels(reader, pixels, width, height, options) {
  const found = options === undefined ? reader(pixels, width, height) : reader(pixels, width, height, options);
  return found && typeof found.data === 'string' && found.data !== '' ? found.data : null;
}
