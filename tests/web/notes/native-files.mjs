/**
 * The native media store's staging-file commands (create, write, finish,
 * discard) as the web client uses them; their native side does not exist
 * yet. `deliver` maps the command that takes a finished file to its answer
 * (`deliver[command](file)`). `hold(command)` keeps a command back until the
 * test releases it; `missing` commands answer as the shell does for an
 * unknown command; `failures` maps a command to what it throws;
 * `strictDiscard` rejects the discard of an unknown handle.
 */
export function fakeNativeFiles({
  deliver = {}, failingDiscards = 0, missing = [], handle, failures = {}, strictDiscard = false,
} = {}) {
  const files = new Map();
  const gates = new Map();
  const media = {
    calls: [],
    files,
    failingDiscards,
    hold(command) {
      let release;
      const opened = new Promise((resolve) => {
        release = resolve;
      });
      const gate = { reached: false, release: () => release(), opened };
      gates.set(command, gate);
      return gate;
    },
    async call(command, request) {
      media.calls.push([command, request]);
      const gate = gates.get(command);
      if (gate) {
        gates.delete(command);
        gate.reached = true;
        await gate.opened;
      }
      if (missing.includes(command)) throw `Command ${command} not found`;
      if (Object.hasOwn(failures, command)) throw failures[command];
      const file = files.get(request?.handle);
      switch (command) {
        case 'native_file_create': {
          const id = handle ?? globalThis.crypto.randomUUID();
          files.set(id, { ...request, pieces: [], written: 0, finished: false });
          return { handle: id };
        }
        case 'native_file_write': {
          if (!file || file.finished || request.offset !== file.written) throw 'invalid_file_handle';
          const piece = Buffer.from(request.dataBase64, 'base64');
          file.pieces.push(piece);
          file.written += piece.length;
          return null;
        }
        case 'native_file_finish':
          if (!file || file.written !== file.byteLength) throw 'invalid_file_handle';
          file.finished = true;
          return null;
        case 'native_file_discard':
          if (media.failingDiscards > 0) {
            media.failingDiscards -= 1;
            throw 'native_file_discard_failed';
          }
          if (!files.delete(request.handle) && strictDiscard) throw 'invalid_file_handle';
          return null;
        default:
          if (!Object.hasOwn(deliver, command)) throw `Command ${command} not found`;
          if (!file?.finished) throw 'invalid_file_handle';
          return deliver[command](file);
      }
    },
    commands: () => media.calls.map(([command]) => command),
  };
  return media;
}

/** An answer given as a value or as a function that makes it. */
export const answerOf = (answer) => (typeof answer === 'function' ? answer() : answer);
