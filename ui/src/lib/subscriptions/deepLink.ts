// Deep links: clash:// and clashmeta:// install-config links carry a subscription address;
// zorvantel:// links open a page or carry an import code. Links of a known form that break a rule
// are rejected (the user is told); anything else is ignored silently.

export type DeepLink =
  | { kind: 'importUrl'; url: string; name: string }
  | { kind: 'import'; code: string }
  | { kind: 'open' | 'nodes' | 'settings' | 'connect' }
  | { kind: 'rejected' };

const PAGE_LINKS = ['open', 'nodes', 'settings', 'connect'] as const;
const IMPORT_CODE = /^[A-Za-z0-9_-]{16,64}$/;

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/** A subscription address a link may hand over: HTTPS, or plain HTTP to this machine, without credentials. */
export function isImportUrl(text: string): boolean {
  const u = parseUrl(text);
  if (!u || u.username !== '' || u.password !== '') return false;
  if (u.protocol === 'https:') return true;
  return u.protocol === 'http:' && (u.hostname === 'localhost' || u.hostname === '127.0.0.1');
}

export function parseDeepLink(text: string): DeepLink | null {
  const u = parseUrl(text);
  if (!u) return null;
  const scheme = u.protocol.slice(0, -1).toLowerCase();
  if (scheme === 'clash' || scheme === 'clashmeta') {
    const target = u.host !== '' ? u.host : u.pathname.replace(/^\/+|\/+$/g, '');
    const url = u.searchParams.get('url') ?? '';
    if (target.toLowerCase() !== 'install-config' || !isImportUrl(url)) return { kind: 'rejected' };
    return { kind: 'importUrl', url, name: (u.searchParams.get('name') ?? '').trim() };
  }
  if (scheme !== 'zorvantel') return null;
  const path = u.pathname === '/' ? '' : u.pathname.replace(/\/$/, '');
  const host = u.host;
  if (path === '' && (PAGE_LINKS as readonly string[]).includes(host)) {
    return { kind: host as (typeof PAGE_LINKS)[number] };
  }
  if (host === 'subscription' && path === '/import') {
    const params = [...u.searchParams];
    if (params.length === 1 && (params[0][0] === 'code' || params[0][0] === 'token') && IMPORT_CODE.test(params[0][1])) {
      return { kind: 'import', code: params[0][1] };
    }
    return { kind: 'rejected' };
  }
  return null;
}
