// The built application in Debian's Chromium against a fake shell: the home page idle and
// connected, and the logs page with a full log ring whose secrets are masked. Screenshots land in
// test-output/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeShell } from './fakeShell.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..');
const outDir = join(uiDir, 'test-output');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const skip = !existsSync(CHROMIUM) ? `no Chromium at ${CHROMIUM}` : false;

let server;
let base;
let browser;
let profile;

before(async () => {
  if (skip) return;
  await mkdir(outDir, { recursive: true });
  const root = join(uiDir, 'dist');
  server = createServer(async (req, res) => {
    const rel = normalize(new URL(req.url, 'http://localhost').pathname.slice(1) || 'index.html');
    if (rel.startsWith('..')) return void res.writeHead(404).end();
    try {
      const body = await readFile(join(root, rel));
      res.writeHead(200, { 'content-type': types[extname(rel)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  profile = await mkdtemp(join(tmpdir(), 'vesmark-app-e2e-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 760 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

const CONFIG = JSON.stringify({
  outbounds: [
    { type: 'selector', tag: 'select', outbounds: ['Tokyo 01', 'Hong Kong 02'], default: 'Tokyo 01' },
    { type: 'vless', tag: 'Tokyo 01', server: '127.0.0.1', server_port: 1 },
    { type: 'trojan', tag: 'Hong Kong 02', server: '127.0.0.1', server_port: 2 },
    { type: 'direct', tag: 'direct' },
  ],
  route: { final: 'select' },
});
const SUBSCRIPTION = {
  id: 'sub-1',
  name: 'Home Lab',
  url: 'https://127.0.0.1/sub',
  raw: CONFIG,
  updatedAt: '2026-12-01T00:00:00Z',
  usage: { upload: 1073741824, download: 5368709120, total: 107374182400, expire: 1798761600 },
};

async function open(opts, theme = 'light') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript(() => localStorage.clear());
  await page.addInitScript(installFakeShell, opts);
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => window.__fakeCalls?.some((c) => c.cmd === 'window.show'));
  return { page, errors };
}

const withProfile = (extra = {}) => ({
  settings: { 'vesmark.prefs.migrated': true, activeSubscriptionId: 'sub-1' },
  subscriptions: JSON.stringify([SUBSCRIPTION]),
  ...extra,
});

test('home page idle: a loaded profile can be connected, and connecting reaches connected', { skip }, async () => {
  const { page, errors } = await open(withProfile({ exit: { ip: '203.0.113.9', country: 'JP', checkedAt: '2026-12-16T22:00:00Z', geo: { city: 'Tokyo', isp: 'Example Net', asn: 64500, timezone: 'Asia/Tokyo' }, source: 'test' } }));
  await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
  const connect = page.getByRole('button', { name: 'Connect', exact: true });
  await connect.waitFor();
  assert.equal(await connect.isEnabled(), true);
  assert.equal(await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button').count(), 8);
  assert.equal(await page.locator('[aria-current="page"]').getAttribute('aria-label'), 'Overview');
  assert.match(await page.locator('.node-name').innerText(), /Tokyo 01/);
  assert.match(await page.locator('.remaining').innerText(), /94\.0\s*GB/);
  await page.screenshot({ path: join(outDir, 'home-idle.png') });
  // The header is the title bar: pressing on it drags the window, its buttons act on the window.
  const heading = await page.locator('header.app-header h1').boundingBox();
  await page.mouse.move(heading.x + 5, heading.y + 5);
  await page.mouse.down();
  await page.mouse.up();
  await page.getByRole('button', { name: 'Minimize' }).click();
  const windowCalls = await page.evaluate(() => window.__fakeCalls.map((c) => c.cmd));
  assert.ok(windowCalls.includes('plugin:window|start_dragging'));
  assert.equal(windowCalls.filter((c) => c === 'plugin:window|start_dragging').length, 1);
  assert.ok(windowCalls.includes('window.minimize'));
  // Quit, by its button and by Ctrl+Q, ends the program as the tray's Quit does.
  await page.getByRole('button', { name: 'Quit Zorvantel' }).click();
  await page.keyboard.press('Control+q');
  await page.waitForFunction(() => window.__fakeCalls.filter((c) => c.cmd === 'plugin:process|exit').length === 2);

  await connect.click();
  await page.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
  const chip = await page.locator('header .status-indicator').innerText();
  assert.match(chip, /Connected · Tokyo 01/);
  const calls = await page.evaluate(() => window.__fakeCalls.map((c) => c.cmd));
  assert.ok(calls.indexOf('save_profile') < calls.lastIndexOf('connect'));
  await page.waitForFunction(() => document.querySelector('.exit-info .address')?.textContent.includes('Tokyo'));
  await page.screenshot({ path: join(outDir, 'home-connected.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('home page without a subscription says so and cannot connect', { skip }, async () => {
  const { page, errors } = await open({ settings: { 'vesmark.prefs.migrated': true } }, 'dark');
  const connect = page.getByRole('button', { name: 'Connect', exact: true });
  await connect.waitFor();
  assert.equal(await connect.isDisabled(), true);
  assert.equal(await page.locator('.home-page .hint').innerText(), 'Add a subscription first');
  await page.screenshot({ path: join(outDir, 'home-empty-dark.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('home page names the rule sets the running core could not download, until they arrive', { skip }, async () => {
  const { page, errors } = await open(withProfile());
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
  assert.equal(await page.locator('.rule-set-notice').count(), 0);
  await page.evaluate(() => window.__fakePush({ unavailableRuleSets: ['geosite-cn', 'geoip-cn'] }));
  const notice = page.locator('.home-page .rule-set-notice[role="alert"]');
  await notice.waitFor();
  assert.equal(
    await notice.innerText(),
    'Rule sets not downloaded yet: geosite-cn, geoip-cn. Rules that use them match nothing until they arrive; everything else works.',
  );
  await page.screenshot({ path: join(outDir, 'home-rule-sets-missing.png') });
  // A state without the list (the sets arrived, or the core ended) takes the notice away.
  await page.evaluate(() => window.__fakePush({ unavailableRuleSets: undefined }));
  await notice.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('logs page shows a full ring of 200 lines, masks secrets, filters and searches', { skip }, async () => {
  const logs = [];
  for (let i = 0; i < 200; i++) {
    const s = String(i % 60).padStart(2, '0');
    const m = String(Math.floor(i / 60)).padStart(2, '0');
    const t = `2026-12-16 21:${m}:${s}`;
    if (i === 150) logs.push(`${t} ERROR[0150] outbound/vless[x]: dial vless://0f1e2d3c-aaaa@198.51.100.7:443?security=tls failed`);
    else if (i === 151) logs.push(`${t}  [INFO] fetching https://alice:hunter2@sub.example.com/api/subscribe/TOKEN123?token=abc&flag=1`);
    else if (i === 152) logs.push(`${t}  [ERROR] [TUN] guard poll failed`);
    else logs.push(`${t} INFO[${String(i).padStart(4, '0')}] inbound/mixed[mixed-in]: connection ${i} from 127.0.0.1`);
  }
  const { page, errors } = await open(withProfile({ logs }), 'dark');
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Logs' }).click();
  await page.getByRole('heading', { level: 1, name: 'Logs' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.logs-page .row.entry').length > 0);
  const count = await page.locator('.footer .count').innerText();
  const m = /(\d+) of (\d+)/.exec(count);
  assert.ok(m && Number(m[1]) >= 200 && m[1] === m[2], count);
  // Windowed: far fewer rows exist than entries.
  assert.ok((await page.locator('.logs-page .row.entry').count()) < 80);
  const text = await page.locator('.logs-page .viewport').innerText();
  assert.ok(!text.includes('hunter2') && !text.includes('TOKEN123') && !text.includes('0f1e2d3c'), 'secrets visible');
  await page.screenshot({ path: join(outDir, 'logs-dark.png') });

  await page.getByRole('searchbox', { name: 'Search logs' }).fill('REDACTED');
  await page.waitForFunction(() => document.querySelectorAll('.logs-page .row.entry').length === 2);
  const rows = await page.locator('.logs-page .row.entry .message').allInnerTexts();
  assert.ok(rows.some((r) => r.includes('https://[REDACTED]@sub.example.com/api/subscribe/[REDACTED]?token=[REDACTED]&flag=1')), rows.join('\n'));
  assert.ok(rows.some((r) => r.includes('dial [REDACTED] failed')), rows.join('\n'));
  await page.screenshot({ path: join(outDir, 'logs-search-dark.png') });
  await page.getByRole('searchbox', { name: 'Search logs' }).fill('');

  // A row opens its detail; Escape closes it.
  const row = page.locator('.logs-page .row.entry').nth(3);
  const rowMessage = await row.locator('.message').innerText();
  await row.click();
  const detail = page.getByRole('dialog', { name: 'Details' });
  await detail.waitFor();
  assert.equal(await detail.locator('pre').innerText(), rowMessage);
  await page.keyboard.press('Escape');
  await detail.waitFor({ state: 'detached' });

  // Paused, new native lines change nothing shown; resuming shows them.
  const counted = async () => Number(/(\d+) of/.exec(await page.locator('.footer .count').innerText())[1]);
  const before = await counted();
  await page.getByRole('button', { name: 'Pause' }).click();
  await page.evaluate((lines) => (window.__fakeLogs = [...lines, '2026-12-16 22:59:59  [WARN] a new line']), logs);
  await page.waitForTimeout(2500);
  assert.equal(await counted(), before);
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.waitForFunction((n) => /(\d+) of/.exec(document.querySelector('.footer .count').textContent)[1] == n + 1, before);

  await page.getByRole('combobox', { name: 'Source' }).click();
  await page.getByRole('option', { name: 'TUN' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.logs-page .row.entry').length === 1);
  assert.match(await page.locator('.logs-page .row.entry').innerText(), /ERROR[\s\S]*guard poll failed[\s\S]*TUN/);
  await page.getByRole('searchbox', { name: 'Search logs' }).fill('no such line');
  await page.getByText('No logs match the filters').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Copy', exact: true }).isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Export', exact: true }).isDisabled(), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('logs export: the shown lines are saved natively and the footer says what happened', { skip }, async () => {
  const logs = ['2026-12-16 21:00:00  [INFO] first line', '2026-12-16 21:00:01  [WARN] second line'];
  for (const [saveLogs, said] of [[undefined, 'Logs exported'], ['fail', 'Exporting the logs failed'], ['cancel', null]]) {
    const { page, errors } = await open({ ...withProfile({ logs }), saveLogs });
    await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Logs' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.logs-page .row.entry').length >= 2);
    await page.getByRole('searchbox', { name: 'Search logs' }).fill('line');
    await page.waitForFunction(() => document.querySelectorAll('.logs-page .row.entry').length === 2);
    await page.getByRole('button', { name: 'Export', exact: true }).click();
    await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === 'save_logs'));
    if (said) await page.locator('.footer .feedback').filter({ hasText: said }).waitFor();
    else assert.equal(await page.locator('.footer .feedback').count(), 0);
    const saved = await page.evaluate(() => window.__savedLogs ?? null);
    if (saveLogs === undefined) {
      assert.equal(saved.text, logs.map((l) => l + '\n').join(''));
      assert.match(saved.fileName, /^Zorvantel-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.log$/);
    } else {
      assert.equal(saved, null);
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('the kill-switch banner sits above the page and its button releases the guard', { skip }, async () => {
  // Without a subscription to restore, the boot leaves the native state as it is.
  const { page, errors } = await open({ settings: { 'vesmark.prefs.migrated': true }, state: { phase: 'RECONNECTING', blocked: true, guarded: true, mode: 'tun' } });
  const banner = page.getByRole('alert').filter({ hasText: 'kill switch' });
  await banner.waitFor();
  await page.screenshot({ path: join(outDir, 'guard-banner.png') });
  await banner.getByRole('button').click();
  await banner.waitFor({ state: 'detached' });
  const calls = await page.evaluate(() => window.__fakeCalls.map((c) => c.cmd));
  assert.ok(calls.includes('disconnect'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('subscriptions page: the sidebar opens it, the loaded subscription is the active card, and the add dialog opens', { skip }, async () => {
  const { page, errors } = await open(withProfile());
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Subscriptions' }).click();
  await page.getByRole('heading', { level: 1, name: 'My subscriptions' }).waitFor();
  const card = page.getByRole('article', { name: /Home Lab/ });
  assert.match(await card.getAttribute('aria-label'), /in use/);
  assert.match(await card.innerText(), /6\.0 GB \/ 100\.0 GB/);
  await page.screenshot({ path: join(outDir, 'app-subscriptions.png') });
  await page.getByRole('button', { name: 'Add subscription' }).click();
  await page.getByRole('dialog', { name: 'Add subscription' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

// Every text a user may type searches as typed: the characters a regular expression gives a
// meaning to, and "-" above all, are plain characters here.
test('logs page searches any typed text as typed', { skip }, async () => {
  const TYPED = ['node-1', 'a+b', '[x]', '(', '\\', '日本'];
  const messages = ['picked node-1', 'sum a+b', 'tag [x] seen', 'call f(x)', 'path C:\\dir', 'region 日本 01', 'picked node1', 'sum aab', 'tag x seen'];
  const logs = messages.map((m, i) => `2026-12-16 22:00:${String(i).padStart(2, '0')}  [INFO] ${m}`);
  const { page, errors } = await open(withProfile({ logs }));
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Logs' }).click();
  await page.getByText('picked node-1').waitFor();
  const search = page.getByRole('searchbox', { name: 'Search logs' });
  for (const typed of TYPED) {
    await search.fill(typed);
    const want = messages.filter((m) => m.includes(typed));
    await page.waitForFunction((n) => document.querySelectorAll('.logs-page .row.entry').length === n, want.length);
    assert.deepEqual(await page.locator('.logs-page .row.entry .message').allInnerTexts(), want, typed);
    assert.equal(await page.getByText('Invalid regular expression').count(), 0, typed);
  }
  await page.screenshot({ path: join(outDir, 'logs-search-typed.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
