// The native client of the temporary media files: a file is created, written
// in pieces, finished, handed to a save or export dialog, and always
// discarded afterwards. `call(command, request)` is the native bridge's call
// (shell/native-bridge.js).

import { toBase64 } from '../../lib/base64.js';

export const MEDIA_PIECE_BYTES = 1_048_576;
const MEDIA_FILE_HANDLE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** Whether the native side answered with a usable temporary media file handle (a lower-case UUID). */
export function isMediaFileHandle(handle) {
  return typeof handle === 'string' && MEDIA_FILE_HANDLE.test(handle);
}

export function createMediaFiles(call) {
  return {
    // Answers `{ handle }` for `{ name, mime, byteLength, purpose }`.
    create: (request) => call('native_file_create', request),

    /**
     * Writes `bytes` in pieces of MEDIA_PIECE_BYTES. `beforePiece()`, when
     * given, runs before every piece; it throws to stop.
     */
    async write(handle, bytes, beforePiece) {
      for (let offset = 0; offset < bytes.length; offset += MEDIA_PIECE_BYTES) {
        beforePiece?.();
        const piece = bytes.subarray(offset, offset + MEDIA_PIECE_BYTES);
        await call('native_file_write', { handle, offset, dataBase64: toBase64(piece) });
      }
    },

    finish: (handle) => call('native_file_finish', { handle }),

    // The save dialog of a file; answers `{ saved }`.
    exportFile: (handle) => call('native_file_export', { handle }),

    // The save dialog of an image (or the photo gallery); answers `{ saved, destination }`.
    saveImage: (handle) => call('native_image_save', { handle }),

    /**
     * Discards every file in `pending`; a handle whose discard fails stays in
     * the set for the next cleanup. True when none remains.
     */
    async discard(pending) {
      for (const handle of [...pending]) {
        try {
          await call('native_file_discard', { handle });
          pending.delete(handle);
        } catch {
          // Kept for the next cleanup.
        }
      }
      return pending.size === 0;
    },
  };
}
