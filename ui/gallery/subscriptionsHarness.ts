// The subscriptions page against the fake shell: three imported subscriptions (one active, one
// from a file, one whose plan ran out and expired), so the browser tests can look at the cards,
// the dialogs and the context menu. Share links are "converted" by naming a node per line.

import type { FakeTransport } from '../src/lib/ipc/fake';
import { useSubscriptionsStore } from '../src/lib/stores/subscriptions';
import type { SubscriptionEntry } from '../src/lib/subscriptions/store';
import { useCustomRulesStore } from '../src/lib/subscriptions/customRules';
import { normalizeEngineConfig } from '../src/lib/subscriptions/normalize';

const GiB = 1024 ** 3;

function convert(text: string): string {
  const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
  if (lines.length === 0) throw 'native.subscriptionConvertFailed';
  return JSON.stringify({
    outbounds: lines.map((l, i) => ({
      type: 'trojan',
      tag: decodeURIComponent(l.split('#')[1] ?? `node-${i + 1}`),
      server: '127.0.0.1',
      server_port: 4430 + i,
      password: 'secret',
    })),
  });
}

export async function startSubscriptionsHarness(t: FakeTransport): Promise<void> {
  let file = 'null';
  t.on('convert_subscription', (a) => convert(String(a!.raw)))
    .on('validate_subscription', () => null)
    .on('load_subscriptions', () => file)
    .on('save_subscriptions', (a) => {
      file = String(a!.data);
      return null;
    })
    .on('fetch_subscription_details', (a) => ({
      raw: 'trojan://secret@127.0.0.1:4430#Fetched%2001\ntrojan://secret@127.0.0.1:4431#Fetched%2002\n',
      userinfo: String(a!.url).includes('usage') ? 'upload=1073741824; download=3221225472; total=107374182400' : null,
    }))
    .on('save_profile', () => null)
    .on('clear_profile', () => null)
    .on('fetch_provider', () => 'proxies: []')
    .on('import_custom_rules', () => null)
    .on('disconnect', () => ({ mode: 'system', phase: 'IDLE', message: '', logs: [], blocked: false, guarded: false }));
  window.__VESMARK_IPC__ = t;

  await useCustomRulesStore().load();
  const subs = useSubscriptionsStore();
  const now = Date.now();
  const iso = (hoursAgo: number) => new Date(now - hoursAgo * 3_600_000).toISOString();
  const raw = (names: string[]) =>
    JSON.stringify(normalizeEngineConfig(convert(names.map((n) => `trojan://x#${encodeURIComponent(n)}`).join('\n'))).config);
  const hostile = '<img src=x onerror="document.body.dataset.pwned=1">Tokyo';
  const entries: SubscriptionEntry[] = [
    {
      id: '6f1c7d2e-0000-4000-8000-000000000001',
      name: 'Work — Hong Kong & Tokyo',
      url: 'https://sub.example.net/api/v1/client/subscribe?token=abc',
      raw: raw(['HK 01', 'HK 02', hostile]),
      sourceRaw: 'trojan://x#HK%2001\ntrojan://x#HK%2002\n',
      providerAutoUpdate: true,
      autoUpdateHours: 24,
      updatedAt: iso(3),
      usage: { upload: 12 * GiB, download: 48 * GiB, total: 200 * GiB, expire: Math.floor(now / 1000) + 86400 * 40 },
    },
    {
      id: '6f1c7d2e-0000-4000-8000-000000000002',
      name: 'Home file',
      url: '',
      raw: raw(['Home 01']),
      sourceRaw: 'trojan://x#Home%2001\n',
      providerAutoUpdate: true,
      autoUpdateHours: 0,
      updatedAt: iso(30),
    },
    {
      id: '6f1c7d2e-0000-4000-8000-000000000003',
      name: 'Old plan',
      url: 'https://old.example.org/link/xyz',
      raw: raw(['Old 01']),
      providerAutoUpdate: false,
      autoUpdateHours: 6,
      updatedAt: iso(24 * 60),
      usage: { upload: 60 * GiB, download: 50 * GiB, total: 100 * GiB, expire: Math.floor(now / 1000) - 86400 * 3 },
    },
  ];
  await subs.persistExternal(entries);
  subs.setList(entries);
  await subs.activateExternal(entries[0]);
}
