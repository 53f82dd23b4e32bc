// The connection list as the connections page reads it: application names of process paths,
// connections grouped per application, and the texts shown for hosts, chains and types.

export interface ConnectionMetadata {
  network?: string;
  type?: string;
  host?: string;
  sourceIP?: string;
  sourcePort?: string;
  destinationIP?: string;
  destinationPort?: string;
  processPath?: string;
}

export interface Connection {
  id: string;
  metadata: ConnectionMetadata;
  upload: number;
  download: number;
  start: string;
  chains: string[];
  rule: string;
  rulePayload: string;
  uploadSpeed: number;
  downloadSpeed: number;
}

export interface ConnectionSnapshot {
  session: number;
  running: boolean;
  error?: string | null;
  uploadTotal: number;
  downloadTotal: number;
  active: Connection[];
  closed: Connection[];
}

export const EMPTY_SNAPSHOT: ConnectionSnapshot = {
  session: 0,
  running: false,
  uploadTotal: 0,
  downloadTotal: 0,
  active: [],
  closed: [],
};

export type Policy = 'inherit' | 'proxy' | 'direct' | 'block';

export interface AppGroup {
  app: string;
  exe: string;
  path: string;
  rows: Connection[];
  download: number;
  upload: number;
  downloadSpeed: number;
  uploadSpeed: number;
}

/** A map that forgets everything once it holds `limit` entries. */
function boundedCache(limit: number) {
  const map = new Map<string, string>();
  return (key: string, make: (k: string) => string): string => {
    const hit = map.get(key);
    if (hit !== undefined) return hit;
    if (map.size >= limit) map.clear();
    const value = make(key);
    map.set(key, value);
    return value;
  };
}

const cleanCache = boundedCache(512);
const nameCache = boundedCache(512);

/** An absolute path without a trailing " (deleted)"-style group; "" for anything that is not a path. */
export function cleanPath(path: string): string {
  return cleanCache(path ?? '', (p) => {
    if (!(p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p))) return '';
    return p.replace(/ \([^()\\/]+\)$/, '');
  });
}

const lastSegment = (p: string) => {
  const parts = p.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last === '' ? p : last;
};

/** The application a process path belongs to; "" is the unknown application. */
export function appNameOf(path: string): string {
  return nameCache(path ?? '', (p) => {
    const clean = cleanPath(p);
    if (clean === '') return '';
    const bundle = clean.indexOf('.app/');
    if (bundle >= 0) {
      const before = clean.slice(0, bundle).split('/');
      return before[before.length - 1];
    }
    return lastSegment(clean);
  });
}

/** Groups the active connections per application, listing configured applications too. */
export function groupConnectionsByApp(
  active: readonly Connection[],
  closed: readonly Connection[],
  policies: Readonly<Record<string, string>>,
  locale = 'en',
): AppGroup[] {
  const groups = new Map<string, AppGroup>();
  const fresh = (app: string): AppGroup => ({ app, exe: '', path: '', rows: [], download: 0, upload: 0, downloadSpeed: 0, uploadSpeed: 0 });
  for (const [name, policy] of Object.entries(policies)) if (name !== '' && policy !== 'inherit') groups.set(name, fresh(name));
  const fill = (g: AppGroup, c: Connection) => {
    if (g.path) return;
    const p = c.metadata?.processPath ?? '';
    g.path = p;
    const clean = cleanPath(p);
    g.exe = clean ? lastSegment(clean) : '';
  };
  for (const c of active) {
    const app = appNameOf(c.metadata?.processPath ?? '');
    let g = groups.get(app);
    if (!g) groups.set(app, (g = fresh(app)));
    fill(g, c);
    g.rows.push(c);
    g.download += c.download || 0;
    g.upload += c.upload || 0;
    g.downloadSpeed += c.downloadSpeed || 0;
    g.uploadSpeed += c.uploadSpeed || 0;
  }
  for (const c of closed) {
    const g = groups.get(appNameOf(c.metadata?.processPath ?? ''));
    if (g) fill(g, c);
  }
  const collator = new Intl.Collator(locale);
  return [...groups.values()].sort(
    (a, b) => b.downloadSpeed - a.downloadSpeed || b.download - a.download || collator.compare(a.app, b.app),
  );
}

/** An address and port as one text; IPv6 addresses in brackets, "—" without an address. */
export function addressText(address: string | undefined, port: string | number | undefined): string {
  let host = address ?? '';
  if (host === '') return '—';
  if (host.includes(':') && !host.startsWith('[')) host = `[${host}]`;
  const p = port === undefined || port === null ? '' : String(port);
  return p === '' ? host : `${host}:${p}`;
}

export function hostText(c: Connection): string {
  const m = c.metadata ?? {};
  return addressText(m.host || m.destinationIP || '', m.destinationPort);
}

export function chainText(c: Connection, names: Readonly<Record<string, string>>): string {
  const chains = c.chains ?? [];
  return chains.length === 0 ? '—' : chains.map((t) => names[t] ?? t).join(' / ');
}

export function typeText(m: ConnectionMetadata): string {
  if (m.type && m.network) return `${m.type}(${m.network})`;
  if (m.type) return m.type;
  if (m.network) return m.network.toUpperCase();
  return '—';
}

/** Which groups the application filter keeps. */
export function filterApps(groups: readonly AppGroup[], filter: string, policies: Readonly<Record<string, string>>): AppGroup[] {
  return groups.filter((g) => {
    const policy = policies[g.app] ?? 'inherit';
    if (filter === 'all') return true;
    if (filter === 'configured') return policy !== 'inherit';
    return policy === filter;
  });
}

/** The selection re-resolved against a new list: dropped for another session, else its row refreshed. */
export function resolveSelection(
  selection: { session: number; row: Connection } | null,
  snap: ConnectionSnapshot,
): { session: number; row: Connection } | null {
  if (!selection) return null;
  if (selection.session !== snap.session) return null;
  const id = selection.row.id;
  const row = snap.active.find((c) => c.id === id) ?? snap.closed.find((c) => c.id === id);
  return { session: selection.session, row: row ?? { ...selection.row, uploadSpeed: 0, downloadSpeed: 0 } };
}
