// Keeps the native core's includes one way, as the web lint keeps imports:
// src/common <- src/platform <- src/shell <- the subsystems <- the top of
// src/ (configure, commands, main, lib). A subsystem (notes, pairing,
// markdown, media, transfers, recording, update) includes the floors and its
// own files; recording/ and transfers/ may also use what media/ offers them,
// the headers that media/native_media.h names at its head. Anything else is
// reported with the file and line.
//
//   node scripts/check-native-includes.mjs [SRC_DIR]
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

// Each floor and what it may include besides itself. Every other folder of
// src/ is a subsystem.
const FLOORS = Object.freeze({
  common: [],
  platform: ['common'],
  shell: ['common', 'platform'],
});
// Subsystems that may use media's declared interface.
const MEDIA_USERS = new Set(['recording', 'transfers']);
export const MEDIA_INTERFACE = 'media/native_media.h';

const INCLUDE = /^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)/;

// The top folder of a path below src/ ("" for a file at the top).
function part(path) {
  const slash = path.indexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}

// The headers media/ offers: its interface header and every media header
// named in that header's opening comment.
export function mediaInterface(interfaceText) {
  const head = [];
  for (const line of interfaceText.split('\n')) {
    if (!line.startsWith('//')) break;
    head.push(line);
  }
  const named = [...head.join('\n').matchAll(/\b([a-z0-9_]+\.h)\b/g)].map((match) => `media/${match[1]}`);
  return new Set([MEDIA_INTERFACE, ...named]);
}

/**
 * Why `from` (a file's path below src/) must not include `to` (the included
 * file's path below src/), or null when it may. `offered`: media's interface.
 */
export function refusal(from, to, offered) {
  const source = part(from);
  const target = part(to);
  if (source === '' || source === target) return null;
  if (Object.hasOwn(FLOORS, source)) {
    if (FLOORS[source].includes(target)) return null;
    const below = FLOORS[source].map((floor) => `src/${floor}/`).join(', ');
    return `src/${source}/ includes ${below ? `only ${below} and` : 'only'} its own files`;
  }
  if (Object.hasOwn(FLOORS, target)) return null;
  if (target === 'media' && MEDIA_USERS.has(source)) {
    return offered.has(to) ? null : `${to} is not part of what ${MEDIA_INTERFACE} offers`;
  }
  if (target === '') return `src/${source}/ does not include the top of src/ (${to})`;
  return `src/${source}/ does not include another subsystem (src/${target}/)`;
}

function sourceFiles(dir, base = dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...sourceFiles(path, base));
    else if (/\.(?:h|hpp|cc|cpp|mm)$/.test(entry.name)) files.push(relative(base, path).split(sep).join('/'));
  }
  return files.sort();
}

// The included file's path below src/, or null when it is not one of ours
// (a system or library header). Quoted includes look beside the file first.
function target(srcDir, file, name, quoted) {
  const beside = resolve(srcDir, dirname(file), name);
  const candidates = quoted ? [beside, resolve(srcDir, name)] : [resolve(srcDir, name)];
  for (const candidate of candidates) {
    const rel = relative(srcDir, candidate);
    if (!rel.startsWith('..') && existsSync(candidate)) return rel.split(sep).join('/');
  }
  return null;
}

/** Every include under `srcDir` that runs the wrong way: [{file, line, include, reason}]. */
export function checkIncludes(srcDir) {
  const interfacePath = join(srcDir, MEDIA_INTERFACE);
  const offered = existsSync(interfacePath) ? mediaInterface(readFileSync(interfacePath, 'utf8')) : new Set();
  const problems = [];
  for (const file of sourceFiles(srcDir)) {
    readFileSync(join(srcDir, file), 'utf8').split('\n').forEach((text, index) => {
      const match = INCLUDE.exec(text);
      if (!match) return;
      const name = match[1] ?? match[2];
      const to = target(srcDir, file, name, match[1] !== undefined);
      const reason = to === null ? null : refusal(file, to, offered);
      if (reason) problems.push({ file, line: index + 1, include: name, reason });
    });
  }
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const srcDir = resolve(process.argv[2] ?? fileURLToPath(new URL('../src', import.meta.url)));
  const problems = checkIncludes(srcDir);
  for (const { file, line, include, reason } of problems) {
    console.error(`src/${file}:${line}: #include "${include}": ${reason}`);
  }
  if (problems.length > 0) {
    console.error(`${problems.length} include(s) against the layout`);
    process.exit(1);
  }
  console.log('native includes run one way');
}
