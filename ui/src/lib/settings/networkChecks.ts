// The value checks of the network form. They mirror the native side's rules so an invalid value is
// reported before anything is sent; each failure is the message key the page shows.

export const PORT_INVALID = 'settings.portInvalid';
export const MTU_INVALID = 'settings.tunMtuInvalid';
export const EXCLUDE_INVALID = 'settings.tunExcludeInvalid';
export const MAX_ROUTE_EXCLUDES = 64;

function digitsInRange(value: string | number, min: number, max: number, key: string): number {
  const text = String(value).trim();
  if (!/^[0-9]+$/.test(text)) throw key;
  const n = Number(text);
  if (!Number.isSafeInteger(n) || n < min || n > max) throw key;
  return n;
}

/** A proxy port from 1024 to 65535; throws "settings.portInvalid". */
export function parseProxyPort(value: string | number): number {
  return digitsInRange(value, 1024, 65535, PORT_INVALID);
}

/** A TUN MTU from 1280 to 9000; throws "settings.tunMtuInvalid". */
export function parseTunMtu(value: string | number): number {
  return digitsInRange(value, 1280, 9000, MTU_INVALID);
}

// Leading zeros are refused, as the native check (inet_pton) does: "010" is octal to some tools.
const DECIMAL = /^(?:0|[1-9][0-9]{0,2})$/;

export function isIpv4(text: string): boolean {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => DECIMAL.test(p) && Number(p) <= 255);
}

export function isIpv6(text: string): boolean {
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) return false;
  const halves = text.split('::');
  if (halves.length > 2) return false;
  const compressed = halves.length === 2;
  const groupsOf = (side: string) => (side === '' ? [] : side.split(':'));
  const groups = halves.flatMap(groupsOf);
  let count = 0;
  for (let i = 0; i < groups.length; i++) {
    const g = groups[i];
    const last = i === groups.length - 1 && !text.endsWith(':');
    if (last && g.includes('.')) {
      if (!isIpv4(g)) return false;
      count += 2;
    } else if (/^[0-9A-Fa-f]{1,4}$/.test(g)) {
      count += 1;
    } else {
      return false;
    }
  }
  return compressed ? count <= 7 : count === 8;
}

/** An IPv4 block up to /32 or an IPv6 block up to /128, written address "/" prefix. */
export function isCidr(text: string): boolean {
  const slash = text.indexOf('/');
  if (slash < 1) return false;
  const address = text.slice(0, slash);
  const prefix = text.slice(slash + 1);
  if (!DECIMAL.test(prefix)) return false;
  const bits = Number(prefix);
  if (isIpv4(address)) return bits <= 32;
  return isIpv6(address) && bits <= 128;
}

/** The exclusion list of a text: split at blanks and commas, duplicates dropped; throws "settings.tunExcludeInvalid". */
export function parseRouteExclude(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of text.split(/[\s,]+/)) {
    const entry = raw.trim();
    if (entry === '' || seen.has(entry)) continue;
    seen.add(entry);
    out.push(entry);
  }
  if (out.length > MAX_ROUTE_EXCLUDES || !out.every(isCidr)) throw EXCLUDE_INVALID;
  return out;
}
