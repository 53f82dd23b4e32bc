// The nodes, connections and network pages against the fake shell: a connected profile of six
// nodes (one offline, one whose test fails), live connections of a few programs, and answers for
// every probe, check and connection command, so the browser tests can look at each page and
// dialog.

import type { FakeTransport } from '../src/lib/ipc/fake';
import { useSubscriptionsStore } from '../src/lib/stores/subscriptions';
import { useCustomRulesStore } from '../src/lib/subscriptions/customRules';
import { useChainStore, useNodesStore } from '../src/lib/stores/nodes';
import { useCoreStore } from '../src/lib/settings/core';
import { useSettingsStore } from '../src/lib/stores/settings';

const NODES = ['香港 HK 01', 'Tokyo JP 02', 'Los Angeles US 03', 'Singapore SG 04', 'Frankfurt DE 05', 'London UK 06'];
const DELAYS: Record<string, number> = { '香港 HK 01': 48, 'Tokyo JP 02': 126, 'Los Angeles US 03': 342, 'Singapore SG 04': 88 };

function profile(): string {
  return JSON.stringify({
    outbounds: [
      ...NODES.map((tag, i) => ({ type: i % 2 ? 'vless' : 'trojan', tag, server: '127.0.0.1', server_port: 4430 + i, password: 'p', uuid: '00000000-0000-4000-8000-000000000000' })),
      { type: 'selector', tag: 'select', outbounds: NODES },
      { type: 'direct', tag: 'direct' },
    ],
    route: {
      rules: [
        { domain_suffix: ['example.org', 'example.net'], outbound: 'direct' },
        { ip_cidr: ['10.0.0.0/8'], port: 22, outbound: 'direct' },
        { domain_suffix: ['corp.example'], outbound: 'direct' },
        { process_name: ['telegram'], outbound: 'select' },
        { domain_keyword: ['adservice'], action: 'reject' },
      ],
    },
  });
}

// The user's rule sets: a remote one that blocks, a local file routed direct, and one whose group the
// subscription no longer has.
const CUSTOM_RULE_SETS = [
  { id: 'ads', name: 'Ad hosts', source: 'https://rules.example.com/ads.txt', remote: true, intervalHours: 24, size: 18_432, target: 'reject', rules: [{ domain_suffix: ['ads.example.com'] }] },
  { id: 'work', name: 'Work network', source: '/home/me/work-hosts.yaml', remote: false, intervalHours: 0, size: 2_150, target: 'direct', rules: [{ ip_cidr: ['10.20.0.0/16'] }] },
  { id: 'stream', name: 'Streaming', source: 'https://rules.example.com/stream.txt', remote: true, intervalHours: 12, size: 6_900, target: 'Streaming group', rules: [{ domain_suffix: ['video.example'] }] },
].map((e, i) => ({ ...e, enabled: true, viaProxy: false, digest: String(i + 1).repeat(64), updatedAt: Date.now() - 7_200_000, mode: 'route' as const }));

const now = Date.now();
const conn = (id: string, path: string, host: string, down: number, speed: number, chains: string[]) => ({
  id,
  metadata: { network: 'tcp', type: 'mixed', host, sourceIP: '127.0.0.1', sourcePort: '51234', destinationIP: '', destinationPort: '443', processPath: path },
  upload: Math.round(down / 9),
  download: down,
  start: new Date(now - 65_000).toISOString(),
  chains,
  rule: 'final',
  rulePayload: '',
  uploadSpeed: Math.round(speed / 7),
  downloadSpeed: speed,
});

function snapshot() {
  return {
    session: 3,
    running: true,
    error: null,
    uploadTotal: 4_200_000,
    downloadTotal: 88_000_000,
    active: [
      conn('0b6e9a40-0000-4000-8000-000000000001', '/usr/lib/firefox/firefox', 'www.wikipedia.org', 18_400_000, 1_250_000, ['香港 HK 01', 'select']),
      conn('0b6e9a40-0000-4000-8000-000000000002', '/usr/lib/firefox/firefox', 'static.example.net', 3_100_000, 220_000, ['direct']),
      conn('0b6e9a40-0000-4000-8000-000000000003', '/usr/bin/curl', 'speed.example.com', 52_000_000, 4_800_000, ['香港 HK 01', 'select']),
      conn('0b6e9a40-0000-4000-8000-000000000004', '', '2001:db8::5', 12_000, 0, ['direct']),
      // A browser test may add connections of its own, one per host.
      ...((globalThis as { __extraHosts?: string[] }).__extraHosts ?? []).map((host, i) =>
        conn(`0b6e9a40-0000-4000-8000-1000000000${String(i).padStart(2, '0')}`, '/usr/bin/wget', host, 1_000, 0, ['direct']),
      ),
    ],
    closed: [conn('0b6e9a40-0000-4000-8000-000000000009', '/usr/bin/git', 'git.example.org', 920_000, 0, ['direct'])],
  };
}

const UNLOCK = ['available', 'available', 'region_blocked', 'partial', 'available', 'unreachable'];

export async function startDiagnosticsHarness(t: FakeTransport): Promise<void> {
  let policies: Record<string, string> = { git: 'direct' };
  t.on('begin_probe', () => 'probe-1')
    .on('end_probe', () => null)
    .on('probe_delay', async (a) => {
      await new Promise((r) => setTimeout(r, 700));
      const d = DELAYS[a!.tag as string];
      if (d === undefined) throw 'native.probeTimeout';
      return { delay: d, coldDelay: d * 3, warmed: d };
    })
    .on('probe_speed', async () => {
      for (const mbps of [40, 120, 210]) {
        await new Promise((r) => setTimeout(r, 120));
        t.emit('probe://speed', { mbps, bytes: 1 });
      }
      return { mbps: 187.4, peakMbps: 230, bytes: 234_000_000, millis: 10_000 };
    })
    .on('probe_speed_up', async () => {
      t.emit('probe://speed-up', { mbps: 35, bytes: 1 });
      await new Promise((r) => setTimeout(r, 120));
      return { mbps: 41.26, peakMbps: 50, bytes: 51_000_000, millis: 10_000 };
    })
    .on('probe_unlock', (a) => ({
      cancelled: false,
      items: (a!.services as string[]).map((serviceId, i) => ({ serviceId, status: UNLOCK[(serviceId.length + i) % UNLOCK.length], region: i % 3 ? 'JP' : null })),
    }))
    .on('unlock_cancel', () => null)
    .on('get_exit_info', (a) => ({
      ip: '203.0.113.77',
      country: 'Japan',
      viaProxy: a!.viaProxy,
      checkedAt: new Date().toISOString(),
      geo: { region: 'Tokyo', city: 'Chiyoda', isp: 'Example Transit', asn: 64500 },
      source: 'trace',
    }))
    .on('save_quality_report', () => true)
    .on('network_check', () => ({
      localOk: true,
      proxy: 'ok',
      dnsOk: true,
      exitIp: '203.0.113.77',
      directIp: '198.51.100.20',
      ipv6Ip: '',
      proxyIpv6Ip: '',
      repair: { connection: 'ok', systemProxy: 'problem', systemProxyError: '' },
    }))
    .on('get_auto_selection', () => ({ tag: '香港 HK 01', delay: 48, delays: DELAYS }))
    .on('list_connections', () => snapshot())
    .on('connection_traffic', () => ({ running: true, downloadSpeed: 0, uploadSpeed: 0, downloadTotal: 0, uploadTotal: 0, history: [] }))
    .on('close_connections', () => null)
    .on('set_connection_watch', () => null)
    .on('application_icon', () => null)
    .on('set_application_policy', (a) => {
      const { [a!.app as string]: _, ...rest } = policies;
      policies = a!.policy === 'inherit' ? rest : { ...rest, [a!.app as string]: a!.policy as string };
      return { policies, applied: true, closed: 0 };
    })
    .on('select_node', () => null)
    .on('mirror_profile', () => null)
    .on('save_profile', () => null)
    .on('load_subscriptions', () => 'null')
    .on('import_custom_rules', () => null)
    .on('connection_state', () => ({ mode: 'system', phase: 'CONNECTED', message: '', logs: [], blocked: false, guarded: false }));
  window.__VESMARK_IPC__ = t;

  const customRules = useCustomRulesStore();
  await customRules.load();
  await customRules.persist(CUSTOM_RULE_SETS);
  // The profile is an imported subscription, so its own rules can be edited.
  const subs = useSubscriptionsStore();
  const raw = profile();
  subs.externalProfiles.set([
    { id: '6f1c7d2e-0000-4000-8000-000000000001', name: 'Work — Asia', url: 'https://sub.example.net/subscribe?token=abc', raw, providerAutoUpdate: false, autoUpdateHours: 0, updatedAt: new Date(now).toISOString() },
  ]);
  subs.activeExternalId.set('6f1c7d2e-0000-4000-8000-000000000001');
  subs.profileKind.set('external');
  subs.rawProfile.set(raw);
  const nodes = useNodesStore();
  nodes.nodes.set(NODES.map((id, i) => ({ id, name: id, protocol: i % 2 ? 'vless' : 'trojan', region: 'nodes.customRegion', agentOnline: i !== 5 })));
  nodes.selectedNode.set(NODES[0]);
  useChainStore().chainGroups.set([{ id: 'gdemo', name: 'Asia relay', nodes: [NODES[3], NODES[0]] }]);
  useSettingsStore().appPolicies.set({ git: 'direct' });
  useCoreStore().state.update((s) => ({ ...s, phase: 'CONNECTED', message: '' }));
}
