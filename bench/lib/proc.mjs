// CPU time and resident memory of a process and everything it started (the
// app's UI process with its WebKit web and network processes), from /proc.
import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = 100; // getconf CLK_TCK
const PAGE_BYTES = 4096; // getconf PAGESIZE

function readStat(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null; // gone meanwhile
  }
  const close = text.lastIndexOf(')');
  const comm = text.slice(text.indexOf('(') + 1, close);
  // Fields from the third (state) on; field n is at n - 3.
  const fields = text.slice(close + 2).split(' ');
  const ticks = (n) => Number(fields[n - 3]);
  return {
    pid,
    comm,
    ppid: ticks(4),
    cpu: (ticks(14) + ticks(15) + ticks(16) + ticks(17)) / TICKS_PER_SECOND,
    rss: ticks(24) * PAGE_BYTES,
  };
}

// The process and its descendants, each { pid, comm, ppid, cpu (s), rss (bytes) }.
export function processTree(rootPid) {
  const children = new Map();
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readStat(Number(name));
    if (!stat) continue;
    stats.set(stat.pid, stat);
    if (!children.has(stat.ppid)) children.set(stat.ppid, []);
    children.get(stat.ppid).push(stat.pid);
  }
  const tree = [];
  const queue = stats.has(rootPid) ? [rootPid] : [];
  while (queue.length > 0) {
    const pid = queue.shift();
    tree.push(stats.get(pid));
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

// What a process is, for the reports: the WebKit helpers by their names.
export function processKind(comm) {
  if (/WebKitWebProc/i.test(comm)) return 'web';
  if (/WebKitNetwork/i.test(comm)) return 'network';
  return 'other';
}

// CPU seconds per process at this moment, to subtract a later reading from;
// `only` picks processes of the tree by their name.
export function cpuReading(rootPid, only = /./) {
  return new Map(processTree(rootPid).filter((p) => only.test(p.comm)).map((p) => [p.pid, p]));
}

// CPU seconds used between two readings: { total, web, network, rest },
// where rest is the UI process and any other helper.
export function cpuBetween(before, after) {
  const used = { total: 0, web: 0, network: 0, rest: 0 };
  for (const [pid, now] of after) {
    const then = before.get(pid);
    const seconds = Math.max(0, now.cpu - (then && then.comm === now.comm ? then.cpu : 0));
    const kind = processKind(now.comm);
    used.total += seconds;
    if (kind === 'web') used.web += seconds;
    else if (kind === 'network') used.network += seconds;
    else used.rest += seconds;
  }
  return used;
}

export function treeRss(rootPid) {
  return processTree(rootPid).reduce((sum, p) => sum + p.rss, 0);
}
