// The floor of filling a notes folder: `count` crash-safe native writes of
// note texts of `bytes` (as the engine formats them, body and marker line)
// issued back to back through the command host's bridge into a fresh folder;
// answers the time in ms.
import { startCmdShell } from '../../tests/web/lib/cmd-shell.mjs';
import { NOTE_BYTES } from './library.mjs';
import { noteBody } from './note-body.mjs';

export async function floorWrites(count, bytes = NOTE_BYTES) {
  const host = await startCmdShell();
  try {
    const config = await host.direct('native_markdown_config', { request: { action: 'initialize-default' } });
    const texts = Array.from({ length: count }, (_, index) => `${noteBody(index, bytes)}\n<!-- floor ${index} -->\n`);
    const start = performance.now();
    for (let index = 0; index < count; index += 1) {
      await host.direct('native_markdown_write', {
        request: {
          rootId: config.rootId, path: `Note ${index}.md`, body: texts[index], expectedHash: null,
        },
      });
    }
    return performance.now() - start;
  } finally {
    await host.stop();
  }
}
