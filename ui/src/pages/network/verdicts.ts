// Judging what the network check and the WebRTC probe saw: address forms, public addresses, and
// the IPv6 and WebRTC verdicts of the privacy rows.

import { makeMessage, type Message } from '../../lib/i18n/message';

export type Tone = 'ok' | 'warn' | 'bad' | 'idle';

export interface Verdict {
  text: Message;
  tone: Tone;
}

export interface NetworkCheck {
  localOk: boolean;
  proxy: string;
  dnsOk: boolean;
  exitIp: string;
  directIp?: string;
  ipv6Ip?: string;
  proxyIpv6Ip?: string;
  repair?: { connection?: string; systemProxy?: string; systemProxyError?: string };
  [member: string]: unknown;
}

export type WebRtcKind = 'public' | 'lan' | 'none' | 'timeout' | 'off';

export interface WebRtcResult {
  kind: WebRtcKind;
  addresses?: string[];
}

/** The canonical text of an address: lower-case bracketed IPv6, dotted IPv4, or "" when invalid. */
export function normalizeAddress(text: string | null | undefined): string {
  let t = (text ?? '').trim();
  if (t.startsWith('[')) t = t.slice(1);
  if (t.endsWith(']')) t = t.slice(0, -1);
  if (t === '') return '';
  if (t.includes(':')) {
    let host: string;
    try {
      host = new URL(`http://[${t}]/`).hostname.toLowerCase();
    } catch {
      return '';
    }
    const mapped = /^\[::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})\]$/.exec(host);
    if (mapped) {
      const hi = parseInt(mapped[1], 16);
      const lo = parseInt(mapped[2], 16);
      return [hi >> 8, hi & 255, lo >> 8, lo & 255].join('.');
    }
    return host;
  }
  const parts = t.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return '';
  return parts.map((p) => String(Number(p))).join('.');
}

const inV4 = (a: number[], net: number[], bits: number) => {
  const ip = ((a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]) >>> 0;
  const base = ((net[0] << 24) | (net[1] << 16) | (net[2] << 8) | net[3]) >>> 0;
  const mask = bits === 0 ? 0 : (0xffffffff << (32 - bits)) >>> 0;
  return (ip & mask) === (base & mask);
};

const PRIVATE_V4: [number[], number][] = [
  [[10, 0, 0, 0], 8],
  [[127, 0, 0, 0], 8],
  [[169, 254, 0, 0], 16],
  [[172, 16, 0, 0], 12],
  [[192, 168, 0, 0], 16],
  [[100, 64, 0, 0], 10],
  [[198, 18, 0, 0], 15],
  [[192, 0, 0, 0], 24],
  [[192, 0, 2, 0], 24],
  [[198, 51, 100, 0], 24],
  [[203, 0, 113, 0], 24],
];

export function isPublicAddress(text: string | null | undefined): boolean {
  const n = normalizeAddress(text);
  if (n === '') return false;
  if (n.startsWith('[')) {
    const body = n.slice(1);
    return /^[23][0-9a-f]{0,3}:/.test(body) && !body.startsWith('2001:db8:') && !body.startsWith('2001:db8]');
  }
  const a = n.split('.').map(Number);
  if (!(a[0] > 0 && a[0] < 224)) return false;
  return !PRIVATE_V4.some(([net, bits]) => inV4(a, net, bits));
}

export function ipv6Verdict(check: NetworkCheck, connected: boolean): Verdict {
  if (isPublicAddress(check.ipv6Ip)) {
    if (!connected) return { text: 'check.ipv6Present', tone: 'idle' };
    const through =
      check.proxy === 'ok' &&
      isPublicAddress(check.proxyIpv6Ip) &&
      normalizeAddress(check.ipv6Ip) === normalizeAddress(check.proxyIpv6Ip);
    return through ? { text: 'check.ipv6Through', tone: 'ok' } : { text: 'check.ipv6Bypass', tone: 'warn' };
  }
  return isPublicAddress(check.proxyIpv6Ip)
    ? { text: 'check.ipv6ViaProxy', tone: 'idle' }
    : { text: 'check.ipv6NoExit', tone: 'idle' };
}

export function webrtcVerdict(
  result: WebRtcResult,
  check: NetworkCheck | null,
  connected: boolean,
  mode: string,
): Verdict {
  if (result.kind === 'off') return { text: 'check.webrtcOff', tone: 'idle' };
  const candidates = (result.addresses ?? []).filter((a) => isPublicAddress(a));
  if (candidates.length === 0) {
    if (result.kind === 'lan') return { text: 'check.webrtcLan', tone: 'idle' };
    return { text: result.kind === 'timeout' ? 'check.webrtcTimeout' : 'check.webrtcNone', tone: 'idle' };
  }
  if (!check || !connected || check.proxy !== 'ok' || normalizeAddress(check.exitIp) === '')
    return { text: makeMessage('check.webrtcUnverified', { ip: candidates.join(', ') }), tone: 'warn' };
  const exits = new Set([check.exitIp, check.proxyIpv6Ip].filter((a) => isPublicAddress(a)).map((a) => normalizeAddress(a)));
  const unmatched = candidates.filter((c) => !exits.has(normalizeAddress(c)));
  if (unmatched.length === 0) return { text: 'check.webrtcMatches', tone: 'ok' };
  const direct =
    mode === 'tun'
      ? new Set<string>()
      : new Set([check.directIp, check.ipv6Ip].filter((a): a is string => !!a).map((a) => normalizeAddress(a)));
  const leaked = unmatched.find((c) => direct.has(normalizeAddress(c)));
  if (leaked) return { text: makeMessage('check.webrtcPublic', { ip: leaked }), tone: 'bad' };
  return { text: makeMessage('check.webrtcDifferent', { ip: unmatched.join(', ') }), tone: 'warn' };
}

/** Candidate addresses of ICE candidate lines, without mDNS names. */
export function candidateAddress(line: string): string {
  let t = line.trim();
  if (t.startsWith('a=')) t = t.slice(2);
  const f = t.split(/\s+/);
  if (!f[0]?.startsWith('candidate:') || f.length < 6 || f[4].endsWith('.local')) return '';
  return normalizeAddress(f[4]) === '' ? '' : f[4];
}

/** What a finished probe saw: its public addresses, else the reason it ended. */
export function webrtcOutcome(addresses: readonly string[], reason: 'none' | 'timeout' | 'off'): WebRtcResult {
  const pub = addresses.filter((a) => isPublicAddress(a));
  if (pub.length > 0) return { kind: 'public', addresses: pub };
  if (reason === 'none' && addresses.length > 0) return { kind: 'lan', addresses: [] };
  return { kind: reason, addresses: [] };
}

/** Asks a STUN server which addresses this machine shows through WebRTC; at most 4 s. */
export function probeWebRtc(stunUrl: string): { result: Promise<WebRtcResult>; cancel: () => void } {
  let finish: (reason: 'none' | 'timeout' | 'off') => void = () => undefined;
  const result = new Promise<WebRtcResult>((resolve) => {
    let pc: RTCPeerConnection;
    try {
      pc = new RTCPeerConnection({ iceServers: [{ urls: stunUrl }] });
    } catch {
      resolve({ kind: 'off', addresses: [] });
      return;
    }
    const seen = new Set<string>();
    let done = false;
    const timer = setTimeout(() => finish('timeout'), 4000);
    finish = (reason) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      pc.onicecandidate = null;
      try {
        pc.close();
      } catch {
        /* already closed */
      }
      resolve(webrtcOutcome([...seen], reason));
    };
    pc.onicecandidate = (e) => {
      if (!e.candidate) return finish('none');
      const a = candidateAddress(e.candidate.candidate);
      if (a) seen.add(a);
    };
    try {
      pc.createDataChannel('check');
      void pc
        .createOffer()
        .then((offer) => (done ? undefined : pc.setLocalDescription(offer)))
        .catch(() => finish('off'));
    } catch {
      finish('off');
    }
  });
  return { result, cancel: () => finish('none') };
}
