// Deep links: clash:// and clashmeta:// install-config links carry a subscription address;
// zorvantel:// links open a page or carry an import code.

export type DeepLink =
  | { kind: 'importUrl'; url: string; name: string }
  | { kind: 'import'; code: string }
  | { kind: 'open' | 'nodes' | 'settings' | 'connect' }
  | { kind: 'rejected' };

function acceptableImportUrl(text: string | null): boolean {
  if (!text) return false;
  try {
    const u = new URL(text);
    if (u.username || u.password) return false;
    if (u.protocol === 'https:') return u.hostname !== '';
    return u.protocol === 'http:' && (u.hostname === 'localhost' || u.hostname === '127.0.0.1');
  } catch {
    return false;
  }
}

export function parseDeepLink(text: string): DeepLink | null {
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  const scheme = u.protocol.slice(0, -1).toLowerCase();
  if (scheme === 'clash' || scheme === 'clashmeta') {
    const place = (u.host || u.pathname.replace(/^\/+|\/+$/g, '')).toLowerCase();
    const url = u.searchParams.get('url');
    if (place !== 'install-config' || !acceptableImportUrl(url)) return { kind: 'rejected' };
    return { kind: 'importUrl', url: url!, name: (u.searchParams.get('name') ?? '').trim() };
  }
  if (scheme !== 'zorvantel') return null;
  const host = u.host.toLowerCase();
  const emptyPath = u.pathname === '' || u.pathname === '/';
  if (['open', 'nodes', 'settings', 'connect'].includes(host) && emptyPath) {
    return { kind: host as 'open' | 'nodes' | 'settings' | 'connect' };
  }
  if (host === 'subscription' && u.pathname === '/import') {
    const params = [...u.searchParams];
    if (params.length === 1 && (params[0][0] === 'code' || params[0][0] === 'token')) {
      if (/^[A-Za-z0-9_-]{16,64}$/.test(params[0][1])) return { kind: 'import', code: params[0][1] };
    }
  }
  return { kind: 'rejected' };
}
