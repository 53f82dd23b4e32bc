// The pure functions behind the nodes, connections and network pages, as tables.
import { describe, expect, it } from 'vitest';
import { regionCode } from '../src/lib/stores/nodes';
import { automaticDelays, chainTestConfig, delayTone, sortByLatency, workerCount } from '../src/lib/stores/probe';
import { filterNodes, hopRole, moveItem } from '../src/pages/nodes/nodeFilter';
import { DATA_USE_ROWS, gaugePosition, gaugeText, resultFigure } from '../src/pages/network/speedFigures';
import { batches, figure, maskIp, sampleStats, scoreQuality, serviceGroups, type QualityResult } from '../src/pages/network/quality';
import {
  candidateAddress,
  ipv6Verdict,
  isPublicAddress,
  normalizeAddress,
  webrtcOutcome,
  webrtcVerdict,
  type NetworkCheck,
} from '../src/pages/network/verdicts';
import {
  appNameOf,
  chainText,
  groupConnectionsByApp,
  hostText,
  resolveSelection,
  typeText,
  type Connection,
} from '../src/pages/connections/model';
import { pageCount, ruleRows } from '../src/pages/connections/rules';
import { wrapText } from '../src/pages/network/report';
import { createSearchMatcher } from '../src/lib/logs/search';
import { DEFAULT_SEARCH_OPTIONS } from '../src/lib/components/helpers';

const node = (id: string, agentOnline = true) => ({ id, name: id, protocol: 'trojan', region: 'nodes.customRegion', agentOnline });

describe('regions, tones and latency order', () => {
  it.each([
    [['nodes.customRegion', '香港 01'], 'HK'],
    [['', 'HK-IPLC'], 'HK'],
    [['', 'Hong Kong'], 'HK'],
    [['', 'Shkoder'], ''],
    [['', 'us west'], 'US'],
    [['', 'Russia'], ''],
    [['', 'UK London'], 'UK'],
    [['', 'Germany'], 'DE'],
    [['', 'hk-us'], 'HK'],
    [['Japan', 'us'], 'JP'],
    // The table's rows and nothing else: "usa?" stands alone, and a continent or a city is no region.
    [['', 'USA 01'], 'US'],
    [['', 'United States 2'], 'US'],
    [['', 'South America'], ''],
    [['', 'Los Angeles'], ''],
    [['', 'Tokyo'], ''],
    [['', 'Campus'], ''],
    [['', 'hongkong'], 'HK'],
    [['', '日本-東京'], 'JP'],
    [['', 'de'], 'DE'],
  ])('regionCode(%j) = %s', (texts, code) => {
    expect(regionCode(...texts)).toBe(code);
  });

  it.each([
    [0, 'good'],
    [100, 'good'],
    [101, 'fair'],
    [300, 'fair'],
    [301, 'bad'],
  ])('delayTone(%i) = %s', (ms, tone) => expect(delayTone(ms)).toBe(tone));

  it('sorts by latency stably with untested nodes last in their order', () => {
    const list = ['a', 'b', 'c', 'd', 'e'].map((id) => node(id));
    const sorted = sortByLatency(list, { b: 300, d: 40, e: 300 });
    expect(sorted.map((n) => n.id)).toEqual(['d', 'b', 'e', 'a', 'c']);
    expect(list.map((n) => n.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('takes only positive finite delays of online nodes from the automatic group', () => {
    const nodes = [node('a'), node('b', false), node('c'), node('d')];
    expect(automaticDelays({ a: 80, b: 50, c: 0, d: Infinity, x: 10 }, nodes)).toEqual({ a: 80 });
    expect(automaticDelays(null, nodes)).toEqual({});
  });

  it.each([
    [16, 5, 5],
    [100, 200, 64],
    [0, 10, 1],
    [NaN, 40, 16],
  ])('concurrency %d with %d targets runs %d workers', (c, targets, workers) => {
    expect(workerCount(c, targets)).toBe(workers);
  });

  it('chains each hop through the previous one and refuses a missing hop', () => {
    const config = { outbounds: [{ tag: 'a' }, { tag: 'b' }, { tag: 'c' }, { tag: 'direct' }] };
    const out = chainTestConfig(structuredClone(config), ['a', 'b', 'c']);
    expect(out.outbounds.map((o: { detour?: string }) => o.detour)).toEqual([undefined, 'a', 'b', undefined]);
    expect(() => chainTestConfig(structuredClone(config), ['a', 'zz'])).toThrow('native.probeNodeNotFound');
  });
});

describe('nodes page search and chain editing', () => {
  const label = (k: string) => (k === 'nodes.customRegion' ? 'Custom' : k);
  const nodes = [
    { ...node('HK 01'), protocol: 'trojan' },
    { ...node('Tokyo'), protocol: 'vless' },
    { ...node('Shkoder'), protocol: 'trojan' },
  ];
  it.each([
    ['', ['HK 01', 'Tokyo', 'Shkoder'], false, true],
    ['hk', ['HK 01', 'Shkoder'], true, false],
    ['  AUTO ', [], true, true],
    ['auto', [], true, true],
    ['mat', [], true, true],
    ['custom', ['HK 01', 'Tokyo', 'Shkoder'], false, false],
    ['vless', ['Tokyo'], true, false],
  ])('query %j keeps %j (filtering %s, automatic %s)', (q, ids, filtering, showAuto) => {
    const r = filterNodes(nodes, q, label, 'Automatic');
    expect(r.nodes.map((n) => n.id)).toEqual(ids);
    expect(r.filtering).toBe(filtering);
    expect(r.showAutomatic).toBe(showAuto);
  });

  it.each([
    [['a', 'b', 'c'], 0, 2, ['b', 'c', 'a']],
    [['a', 'b', 'c'], 2, 0, ['c', 'a', 'b']],
    [['a', 'b', 'c'], 1, 1, ['a', 'b', 'c']],
    [['a', 'b'], 0, 5, ['a', 'b']],
  ])('moveItem(%j, %i, %i) = %j', (list, from, to, out) => expect(moveItem(list, from, to)).toEqual(out));

  it('names hops by role, and a single hop is just a node', () => {
    expect([0].map((i) => hopRole(i, 1))).toEqual(['chain.node']);
    expect([0, 1, 2].map((i) => hopRole(i, 3))).toEqual(['chain.entry', 'chain.relay', 'chain.exit']);
  });
});

describe('speed figures', () => {
  it.each([
    [0, 0],
    [75, 3.5 / 8],
    [2000, 1],
    [5, 1 / 8],
    [1000, 1],
    [NaN, 0],
    [-3, 0],
  ])('gauge position of %d is %d', (v, p) => expect(gaugePosition(v)).toBeCloseTo(p, 10));

  it.each([
    [NaN, '0'],
    [0, '0'],
    [12.346, '12.35'],
    [123.456, '123'],
  ])('gauge text of %d is %s', (v, t) => expect(gaugeText(v)).toBe(t));

  it.each([
    [123.456, '123'],
    [12.346, '12.35'],
    [null, '–'],
  ])('result figure of %s is %s', (v, t) => expect(resultFigure(v)).toBe(t));

  it('counts download plus upload, ten seconds each, in the data-use table', () => {
    // 100 Mbit/s for 10 s is 125 MB per direction.
    expect(DATA_USE_ROWS.map((r) => r.cost)).toEqual(['250 MB', '750 MB', '1.25 GB', '2.5 GB']);
  });
});

describe('quality scores', () => {
  const result = (samples: (number | null)[], services: [string, string][] = []): QualityResult => ({
    nodeId: 'n',
    name: 'n',
    checkedAt: '',
    samples,
    services: services.map(([serviceId, status]) => ({ serviceId, status })),
    download: null,
    upload: null,
  });

  it.each([
    [[100, 120, null], 110, 20, 100 / 3, 62],
    [[null, null, null], null, null, 100, 0],
    [[100, 120], 110, 20, 0, null],
    [[50, 50, 50], 50, 0, 0, 98],
  ])('samples %j: latency %s, jitter %s, failure %s, connection %s', (samples, latency, jitter, failure, connection) => {
    const s = sampleStats(samples);
    expect(s.latency).toBe(latency);
    expect(s.jitter).toBe(jitter);
    expect(s.failure).toBeCloseTo(failure as number, 6);
    expect(scoreQuality(result(samples)).connection).toBe(connection);
  });

  it('availability counts each service once with its last status and ignores unknown', () => {
    const r = result([], [
      ['a', 'available'],
      ['b', 'partial'],
      ['c', 'region_blocked'],
      ['d', 'unknown'],
      ['e', 'unknown'],
      ['e', 'available'],
      ['e', 'unreachable'],
    ]);
    expect(scoreQuality(r)).toMatchObject({ observed: 4, availability: 38 });
    expect(scoreQuality(null)).toEqual({ connection: null, availability: null, overall: null, observed: 0 });
  });

  it.each([
    ['203.0.113.7', '203.***.***.7'],
    ['2001:db8::1', '2001:••••:••••'],
    ['', '—'],
  ])('maskIp(%j) = %s', (ip, masked) => expect(maskIp(ip)).toBe(masked));

  it.each([
    [12, ' ms', '12 ms'],
    [12.04, ' ms', '12 ms'],
    [33.333, '%', '33.3%'],
    [null, ' Mbps', '—'],
  ])('figure(%s, %j) = %s', (v, unit, text) => expect(figure(v as number | null, unit)).toBe(text));

  it('groups services by four and nodes by 512', () => {
    expect(serviceGroups(['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']).map((g) => g.length)).toEqual([4, 4, 2]);
    expect(batches(Array.from({ length: 1100 }, (_, i) => i)).map((b) => b.length)).toEqual([512, 512, 76]);
  });
});

describe('address verdicts', () => {
  it.each([
    ['  [2001:DB8:0:0:0:0:0:1] ', '[2001:db8::1]'],
    ['::ffff:c000:0201', '192.0.2.1'],
    ['010.001.002.003', '10.1.2.3'],
    ['256.1.1.1', ''],
    ['1.2.3', ''],
    ['not:an:address:zz', ''],
    ['', ''],
  ])('normalizeAddress(%j) = %j', (text, norm) => expect(normalizeAddress(text)).toBe(norm));

  it.each([
    ['8.8.8.8', true],
    ['10.0.0.1', false],
    ['172.31.255.1', false],
    ['172.32.0.1', true],
    ['100.64.0.1', false],
    ['198.19.1.1', false],
    ['203.0.113.5', false],
    ['224.0.0.1', false],
    ['0.1.2.3', false],
    ['2606:4700::1', true],
    ['2001:db8::1', false],
    ['fe80::1', false],
    ['3fff::1', true],
  ])('isPublicAddress(%j) = %s', (a, pub) => expect(isPublicAddress(a)).toBe(pub));

  const check = (over: Partial<NetworkCheck>): NetworkCheck => ({
    localOk: true,
    proxy: 'ok',
    dnsOk: true,
    exitIp: '9.9.9.9',
    directIp: '8.8.8.8',
    ipv6Ip: '',
    proxyIpv6Ip: '',
    ...over,
  });

  it.each([
    [{ ipv6Ip: '2606:4700::1' }, false, 'check.ipv6Present', 'idle'],
    [{ ipv6Ip: '2606:4700::1', proxyIpv6Ip: '2606:4700:0:0:0:0:0:1' }, true, 'check.ipv6Through', 'ok'],
    [{ ipv6Ip: '2606:4700::1', proxyIpv6Ip: '2606:4700::2' }, true, 'check.ipv6Bypass', 'warn'],
    [{ proxyIpv6Ip: '2606:4700::2' }, true, 'check.ipv6ViaProxy', 'idle'],
    [{}, true, 'check.ipv6NoExit', 'idle'],
  ])('ipv6 %j connected %s: %s', (over, connected, text, tone) => {
    expect(ipv6Verdict(check(over), connected)).toEqual({ text, tone });
  });

  it.each([
    [{ kind: 'off' }, 'system', 'check.webrtcOff', 'idle'],
    [{ kind: 'lan', addresses: [] }, 'system', 'check.webrtcLan', 'idle'],
    [{ kind: 'timeout', addresses: [] }, 'system', 'check.webrtcTimeout', 'idle'],
    [{ kind: 'public', addresses: ['9.9.9.9'] }, 'system', 'check.webrtcMatches', 'ok'],
    [{ kind: 'public', addresses: ['8.8.8.8'] }, 'system', 'check.webrtcPublic', 'bad'],
    [{ kind: 'public', addresses: ['8.8.8.8'] }, 'tun', 'check.webrtcDifferent', 'warn'],
  ] as const)('webrtc %j in %s: %s', (result, mode, text, tone) => {
    const v = webrtcVerdict(result as never, check({}), true, mode);
    expect(typeof v.text === 'string' ? v.text : (v.text as { key: string }).key).toBe(text);
    expect(v.tone).toBe(tone);
  });

  it('an unverifiable public candidate is reported when not connected', () => {
    const v = webrtcVerdict({ kind: 'public', addresses: ['8.8.8.8'] }, check({}), false, 'system');
    expect(v.tone).toBe('warn');
    expect(JSON.stringify(v.text)).toContain('check.webrtcUnverified');
  });

  it('reads candidate lines and sums up what gathering saw', () => {
    expect(candidateAddress('a=candidate:1 1 udp 2122260223 192.168.1.5 5000 typ host')).toBe('192.168.1.5');
    expect(candidateAddress('candidate:1 1 udp 2122260223 abc.local 5000 typ host')).toBe('');
    expect(candidateAddress('candidate:1 1 udp')).toBe('');
    expect(webrtcOutcome(['192.168.1.5'], 'none')).toEqual({ kind: 'lan', addresses: [] });
    expect(webrtcOutcome([], 'timeout')).toEqual({ kind: 'timeout', addresses: [] });
    expect(webrtcOutcome(['192.168.1.5', '8.8.8.8'], 'timeout')).toEqual({ kind: 'public', addresses: ['8.8.8.8'] });
  });
});

describe('connections model', () => {
  const conn = (id: string, path: string, over: Partial<Connection> = {}): Connection => ({
    id,
    metadata: { network: 'tcp', type: 'mixed', host: 'example.com', destinationIP: '', destinationPort: '443', processPath: path },
    upload: 10,
    download: 100,
    start: '2026-01-01T00:00:00Z',
    chains: ['direct'],
    rule: 'final',
    rulePayload: '',
    uploadSpeed: 1,
    downloadSpeed: 5,
    ...over,
  });

  it.each([
    ['/usr/bin/curl', 'curl'],
    ['/usr/lib/firefox/firefox (deleted)', 'firefox'],
    ['/Applications/Safari.app/Contents/MacOS/Safari', 'Safari'],
    ['C:\\Program Files\\App\\app.exe', 'app.exe'],
    ['curl', ''],
    ['', ''],
  ])('appNameOf(%j) = %j', (path, name) => expect(appNameOf(path)).toBe(name));

  it('groups by application, keeps configured idle ones, and sorts by download speed', () => {
    const active = [
      conn('1', '/usr/bin/curl'),
      conn('2', '/opt/other/curl', { downloadSpeed: 50 }),
      conn('3', ''),
      conn('4', '/usr/bin/wget', { downloadSpeed: 1 }),
    ];
    const closed = [conn('5', '/usr/local/bin/idle')];
    const groups = groupConnectionsByApp(active, closed, { idle: 'block', zzz: 'direct', gone: 'inherit' });
    expect(groups.map((g) => [g.app, g.rows.length, g.downloadSpeed])).toEqual([
      ['curl', 2, 55],
      ['', 1, 5],
      ['wget', 1, 1],
      ['idle', 0, 0],
      ['zzz', 0, 0],
    ]);
    expect(groups[0]).toMatchObject({ exe: 'curl', path: '/usr/bin/curl', download: 200, upload: 20 });
    expect(groups[3]).toMatchObject({ exe: 'idle', path: '/usr/local/bin/idle' });
  });

  it.each([
    [{ host: 'example.com', destinationPort: '443' }, 'example.com:443'],
    [{ host: '', destinationIP: '2001:db8::1', destinationPort: '80' }, '[2001:db8::1]:80'],
    [{ host: '', destinationIP: '', destinationPort: '' }, '—'],
  ])('host text of %j is %s', (m, text) => expect(hostText(conn('x', '', { metadata: m }))).toBe(text));

  it('names chains and types', () => {
    expect(chainText(conn('x', '', { chains: ['hk1', 'select'] }), { hk1: 'HK 01' })).toBe('HK 01 / select');
    expect(chainText(conn('x', '', { chains: [] }), {})).toBe('—');
    expect([typeText({ type: 'mixed', network: 'tcp' }), typeText({ type: 'mixed' }), typeText({ network: 'udp' }), typeText({})]).toEqual([
      'mixed(tcp)',
      'mixed',
      'UDP',
      '—',
    ]);
  });

  it('keeps a closed selection with its closed row, drops it on a new session', () => {
    const row = conn('1', '/usr/bin/curl');
    const snap = { session: 2, running: true, uploadTotal: 0, downloadTotal: 0, active: [], closed: [{ ...row, download: 999 }] };
    expect(resolveSelection({ session: 2, row }, snap)?.row.download).toBe(999);
    expect(resolveSelection({ session: 1, row }, snap)).toBeNull();
    const gone = resolveSelection({ session: 2, row }, { ...snap, closed: [] });
    expect(gone?.row).toMatchObject({ id: '1', downloadSpeed: 0, uploadSpeed: 0 });
  });

  it.each([
    ['app', { wholeWord: true }, 'apple', false],
    ['app', { wholeWord: true }, 'my app here', true],
    ['fire(fox', { regex: true }, 'firefox', false],
    ['Curl', { caseSensitive: true }, 'curl', false],
  ])('search %j %j on %j: %s', (q, opts, text, match) => {
    expect(createSearchMatcher(q, { ...DEFAULT_SEARCH_OPTIONS, ...opts }).matches(text)).toBe(match);
  });
});

describe('rule classification', () => {
  const slots = [
    { inbound: ['zorvantel-app-block'], process_path_regex: ['^$'], action: 'reject' },
    { inbound: ['zorvantel-app-proxy'], process_path_regex: ['(?:^|/)curl(?:\\.app/|$)', '^$'], outbound: 'select' },
    { inbound: ['zorvantel-app-direct'], process_path_regex: ['^$'], outbound: 'direct' },
  ];

  it('lists rules with kinds, sources and the final fallback', () => {
    const config = {
      route: {
        rules: [
          ...slots,
          { rule_set: ['zorvantel-user-1'], outbound: 'direct' },
          { ip_is_private: true, outbound: 'direct' },
          { action: 'resolve', inbound: ['zorvantel-clash-resolve'] },
          { domain_suffix: ['a.com', 'b.com'], port: 443, outbound: 'hk1' },
          { rule_set: 'zorvantel-user-1', action: 'reject' },
          'not a rule',
          { domain: 'x.org' },
        ],
      },
    };
    const rows = ruleRows(config, { user: 1, builtin: 1, userTags: ['zorvantel-user-1'] });
    expect(rows.map((r) => [r.order, r.kind, r.value, r.target, r.source])).toEqual([
      [2, 'PROCESS-REGEX', '(?:^|/)curl(?:\\.app/|$)', 'select', 'application'],
      [4, 'LOGICAL', '{"rule_set":["zorvantel-user-1"]}', 'direct', 'user'],
      [5, 'IP-PRIVATE', 'true', 'direct', 'builtin'],
      [6, 'LOGICAL', '{}', 'resolve', 'subscription'],
      [7, 'LOGICAL', '{"domain_suffix":["a.com","b.com"],"port":443}', 'hk1', 'subscription'],
      [8, 'LOGICAL', '{"rule_set":"zorvantel-user-1"}', 'reject', 'user'],
      [10, 'DOMAIN', 'x.org', 'route', 'subscription'],
      [11, 'FINAL', '*', 'select', 'fallback'],
    ]);
  });

  it('gives one row per value and pages of 100', () => {
    const many = Array.from({ length: 250 }, (_, i) => `d${i}.com`);
    const idle = slots.map((r) => ({ ...r, process_path_regex: ['^$'] }));
    const rows = ruleRows({ route: { rules: [...idle, { domain_suffix: many, outbound: 'direct' }], final: 'direct' } }, { user: 0, builtin: 0, userTags: [] });
    expect(rows).toHaveLength(251);
    expect(rows[0].id).toBe('4:0');
    expect(rows.at(-1)).toMatchObject({ kind: 'FINAL', target: 'direct' });
    expect(pageCount(250)).toBe(3);
    expect(pageCount(0)).toBe(1);
  });
});

describe('report text wrapping', () => {
  // One unit per character, so a limit of 10 holds ten characters.
  const wrap = (text: string) => wrapText((t) => [...t].length, text, 10);
  it.each([
    ['short text', ['short text']],
    ['no valid responses score 0', ['no valid', 'responses', 'score 0']],
    ['unknown jitter earns', ['unknown', 'jitter', 'earns']],
    ['a longwordthatdoesnotfit', ['a', 'longwordth', 'atdoesnotf', 'it']],
    ['网络质量等于请求成功率乘以延迟分', ['网络质量等于请求成功', '率乘以延迟分']],
    ['延迟分 = max(0, 100 − 毫秒/10)', ['延迟分 =', 'max(0, 100', '− 毫秒/10)']],
  ])('%j', (text, lines) => {
    expect(wrap(text)).toEqual(lines);
  });
});
