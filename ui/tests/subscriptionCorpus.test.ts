/// <reference types="node" />
// Provider-shaped subscriptions in every format the import reads go through the import's own code (the
// format detection, INI reader, Clash translation and normalisation of the interface, with the real
// corvelay-sub as converter) and then through a real `vesmark-core check` of the sanitised profile, as
// validate_subscription runs it. Every "ok-" node is kept, every "bad-" node is named in a converter
// warning and left out, and the core accepts the profile. Runs where a test build lies beside the source.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { convertToEngineConfig } from '../src/lib/subscriptions/normalize';

const bin = process.env.ZV_BUILD_BIN ?? resolve(__dirname, '../../build-test/bin');
const converter = join(bin, 'corvelay-sub');
const core = join(bin, 'vesmark-core');
const corpus = resolve(__dirname, '../../tests/converter/corpus');
const built = existsSync(converter) && existsSync(core);
const work = mkdtempSync(join(tmpdir(), 'zv-corpus-'));
afterAll(() => rmSync(work, { recursive: true, force: true }));

interface Imported {
  config: { outbounds: { tag: string; type: string; outbounds?: string[] }[] };
  warnings: string[];
  skipped: string[];
  leftOut: string[];
  check: { status: number | null; stderr: string };
}

/** The import of one subscription text: convert_subscription, the interface's conversion, validate_subscription. */
async function importSubscription(raw: string): Promise<Imported> {
  const warnings: string[] = [];
  let n = 0;
  const convert = async (text: string) => {
    const input = join(work, `sub-${n++}`);
    writeFileSync(input, text);
    const r = spawnSync(converter, [input, '--only-nodes', '--out', '-'], { encoding: 'utf8', timeout: 60000 });
    for (const line of r.stderr.split('\n')) if (line.startsWith('warning: ')) warnings.push(line.slice(9));
    if (r.status !== 0) throw new Error('native.subscriptionConvertFailed: ' + r.stderr);
    return JSON.stringify({ outbounds: JSON.parse(r.stdout) });
  };
  let skipped: string[] = [];
  let leftOut: string[] = [];
  const text = await convertToEngineConfig(raw, convert, (s) => (skipped = s), undefined, (l) => (leftOut = l));
  const config = JSON.parse(text);
  // Sanitised as the native validation sanitises it.
  const checked = { ...config, inbounds: [], log: { disabled: true } };
  delete checked.experimental;
  delete checked.services;
  const path = join(work, `check-${n++}.json`);
  writeFileSync(path, JSON.stringify(checked));
  const r = spawnSync(core, ['check', '-c', path], { encoding: 'utf8', timeout: 60000 });
  return { config, warnings, skipped, leftOut, check: { status: r.status, stderr: r.stderr } };
}

/** The node names a corpus file declares, by their prefix. */
function declared(text: string, prefix: 'ok-' | 'bad-'): string[] {
  return [...new Set(text.match(new RegExp(`(?<![\\w-])${prefix}[\\w.-]+`, 'g')) ?? [])];
}

function expectImported(got: Imported, kept: string[], refused: string[]) {
  expect(got.check, got.check.stderr).toEqual({ status: 0, stderr: '' });
  const tags = new Set(got.config.outbounds.map((o) => o.tag));
  for (const name of kept) expect(tags.has(name), `${name} was kept`).toBe(true);
  for (const name of refused) {
    expect(tags.has(name), `${name} was left out`).toBe(false);
    expect(got.warnings.some((w) => w.includes(name)), `${name} is named in a warning: ${got.warnings.join('\n')}`).toBe(true);
  }
}

/** The Clash-Meta file at a provider's size: each proxy three more times under numbered names, and a
 * group that lists every one of them, as providers' "all nodes" groups do. */
function providerSized(text: string): { yaml: string; names: string[] } {
  const names: string[] = [];
  const lines: string[] = [];
  let inProxies = false;
  for (const line of text.split('\n')) {
    lines.push(line);
    if (/^\S/.test(line)) inProxies = line === 'proxies:';
    const m = /^  - \{name: ([^,]+),/.exec(line);
    if (!m || !inProxies) continue;
    names.push(m[1]);
    for (const k of [1, 2, 3]) {
      names.push(`${m[1]}-c${k}`);
      lines.push(line.replace(`name: ${m[1]},`, `name: ${m[1]}-c${k},`));
    }
  }
  const yaml = lines.join('\n').replace('proxy-groups:\n', `proxy-groups:\n  - {name: All, type: select, proxies: [${names.join(', ')}]}\n`);
  return { yaml, names };
}

describe.skipIf(!built)('provider subscriptions through the import and the core', () => {
  it('a Clash-Meta subscription of 200 nodes and more keeps every sound node and names every refused one', async () => {
    const { yaml, names } = providerSized(readFileSync(join(corpus, 'clash-meta.yaml'), 'utf8'));
    expect(names.length).toBeGreaterThanOrEqual(200);
    const got = await importSubscription(yaml);
    const kept = names.filter((n) => n.startsWith('ok-'));
    const refused = names.filter((n) => n.startsWith('bad-'));
    expectImported(got, kept, refused);
    // The refused nodes leave the groups that listed them; ssr ones are reported apart.
    const all = got.config.outbounds.find((o) => o.tag === 'All')!;
    expect(all.outbounds).toEqual(kept);
    expect(got.skipped).toEqual(refused.filter((n) => n.startsWith('bad-ssr')));
    expect(got.leftOut.sort()).toEqual(refused.filter((n) => !n.startsWith('bad-ssr')).sort());
    // The values that used to refuse a whole subscription arrive as the core reads them.
    const byTag = new Map(got.config.outbounds.map((o) => [o.tag, o as Record<string, unknown>]));
    expect(byTag.get('ok-hy2-ports')!.server_ports).toEqual(['443:443', '20000:30000']);
    expect(byTag.get('ok-hysteria')).toMatchObject({ up_mbps: 30, down_mbps: 1000 });
    expect(byTag.get('ok-hysteria-zero')).not.toHaveProperty('up_mbps');
    expect(byTag.get('ok-hysteria-zero')).toMatchObject({ down_mbps: 1 });
    expect(byTag.get('ok-socks-tls')).toMatchObject({ type: 'socks-tls', tls: { enabled: true, server_name: 's.example.com' } });
    expect(byTag.get('ok-ss-obfs-no-mode')).toMatchObject({ plugin: 'obfs-local', plugin_opts: 'obfs=;' });
  });

  it.each([
    ['a share-link list', (t: string) => t],
    ['a base64 share-link list', (t: string) => Buffer.from(t).toString('base64')],
    ['a URL-safe base64 list broken into lines', (t: string) => Buffer.from(t).toString('base64url').replace(/(.{76})/g, '$1\n')],
  ])('%s keeps every sound node and names every refused one', async (_name, encode) => {
    const text = readFileSync(join(corpus, 'links.txt'), 'utf8');
    const got = await importSubscription(encode(text));
    expectImported(got, declared(text, 'ok-'), declared(text, 'bad-'));
    const byTag = new Map(got.config.outbounds.map((o) => [o.tag, o as Record<string, unknown>]));
    expect(byTag.get('ok-link-hy2-v6-range')).toMatchObject({ server: '2001:db8::1', server_port: 20000, server_ports: ['20000:30000'] });
    expect(byTag.get('ok-link-hy2-list')).toMatchObject({ server_port: 443, server_ports: ['20000:30000'] });
  });

  it('an engine document through the converter keeps its sound outbounds and names the others', async () => {
    // Imported directly, an engine document is the profile as written; as a node list (a provider's, or
    // one handed to the converter) it is read like any other subscription.
    const text = readFileSync(join(corpus, 'engine.json'), 'utf8');
    const input = join(work, 'engine.json');
    writeFileSync(input, text);
    const r = spawnSync(converter, [input, '--only-nodes', '--out', '-'], { encoding: 'utf8', timeout: 60000 });
    expect(r.status, r.stderr).toBe(0);
    const warnings = r.stderr.split('\n').filter((l) => l.startsWith('warning: '));
    const got = await importSubscription(JSON.stringify({ outbounds: JSON.parse(r.stdout) }));
    expectImported({ ...got, warnings }, declared(text, 'ok-'), declared(text, 'bad-'));
  });

  it('a client INI subscription gives only nodes the core runs', async () => {
    const text = readFileSync(join(corpus, 'client.ini'), 'utf8');
    const got = await importSubscription(text);
    expectImported(got, declared(text, 'ok-'), []);
  });
});
