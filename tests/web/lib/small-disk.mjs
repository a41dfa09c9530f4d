// A host's media folder on a small file system of its own (tmpfs), for the
// tests of a full disk. Mounting needs root: elsewhere `path` stays null and
// the test skips.
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, statfsSync, writeSync } from 'node:fs';
import { join } from 'node:path';

export function smallMediaDisk(size) {
  let path = null;
  return {
    get path() {
      return path;
    },
    // The host's `prepare`: mounts it before the host starts.
    prepare(dirs) {
      const dir = join(dirs.data, 'native-media');
      mkdirSync(dir);
      try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'tmpfs', dir], { stdio: 'ignore' });
        path = dir;
      } catch {
        // Not root.
      }
    },
    // Fills it with a file of its own until `leave` bytes are left (none:
    // until a write fails); answers the file's path.
    fill(leave = 0) {
      const filler = join(path, 'filler');
      const fd = openSync(filler, 'wx');
      try {
        if (leave > 0) {
          const { bavail, bsize } = statfsSync(path);
          writeSync(fd, Buffer.alloc(Math.max(0, bavail * bsize - leave), 1));
        } else {
          for (;;) writeSync(fd, Buffer.alloc(65_536, 1));
        }
      } catch {
        // Full.
      } finally {
        closeSync(fd);
      }
      return filler;
    },
    unmount() {
      if (path !== null) execFileSync('umount', ['-l', path]);
    },
  };
}
