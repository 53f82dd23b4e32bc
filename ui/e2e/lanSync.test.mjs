// The LAN pieces outside the LAN tab, in Chromium against the fake shell: sync requests from other
// devices (asked, refused while another question is open, withdrawn after 30 s), pulling another
// device's subscriptions from the subscriptions page (applied only after the user saw what they would
// change and chose Apply), and the save folder card of the settings page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { outDir, skip, startBrowser } from './browser.mjs';
import { installFakeShell } from './fakeShell.mjs';

let browser;

before(async () => {
  if (skip) return;
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
});

const DEVICES = [
  { alias: 'Office Desk', fingerprint: 'a'.repeat(64), address: '192.168.77.21', port: 53317, deviceType: 'desktop', trusted: true },
  { alias: 'Kitchen Phone', fingerprint: 'c'.repeat(64), address: '192.168.77.40', port: 53317, deviceType: 'phone', trusted: false },
];

async function open(lan = {}, clock = false, theme = 'light') {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript(() => localStorage.clear());
  await page.addInitScript(installFakeShell, { settings: { 'vesmark.prefs.migrated': true }, lan });
  await page.goto(`${browser.base}/app/index.html`);
  await page.waitForFunction(() => window.__fakeCalls?.some((c) => c.cmd === 'window.show'));
  await page.waitForFunction(() => window.__fakeListeners('lan://sync') === 1);
  return { page, errors };
}

const calls = (page, cmd) => page.evaluate((c) => window.__fakeCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
const nav = (page, name) => page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name }).click();

test('sync requests: the user allows, a second one is refused at once, an unanswered one ends 28 s after it arrived', { skip }, async () => {
  const { page, errors } = await open({}, true);
  // Time moves only when the test says so: a loaded machine must not eat the second of slack below.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
  const ask = page.getByRole('alertdialog');
  await emit(page, 'lan://sync', { requestId: 's1', peerAlias: 'Kitchen Phone', peerFingerprint: 'c'.repeat(64) });
  await ask.waitFor();
  const text = await ask.innerText();
  assert.match(text, /Sync request/);
  assert.match(text, /Kitchen Phone wants to pull your subscription config/);
  assert.match(text, /Allow only if you trust this device/);
  assert.match(text, new RegExp(`Device fingerprint: ${'c'.repeat(64)}`));
  await page.screenshot({ path: join(outDir, 'lan-sync-request.png') });

  await emit(page, 'lan://sync', { requestId: 's2', peerAlias: 'Other', peerFingerprint: 'd'.repeat(64) });
  await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === 'lan_respond_sync'));
  assert.deepEqual(await calls(page, 'lan_respond_sync'), [{ request: 's2', accept: false, payload: '' }]);

  await ask.getByRole('button', { name: 'Allow' }).click();
  await page.waitForFunction(() => window.__fakeCalls.filter((c) => c.cmd === 'lan_respond_sync').length === 2);
  const allowed = (await calls(page, 'lan_respond_sync'))[1];
  assert.equal(allowed.request, 's1');
  assert.equal(allowed.accept, true);
  assert.equal(JSON.parse(allowed.payload).v, 1);

  await emit(page, 'lan://sync', { requestId: 's3', peerAlias: 'Quiet Tablet', peerFingerprint: 'e'.repeat(64) });
  await ask.waitFor();
  // Declined a little before the service's 30 s run out, so the answer still finds the request.
  await page.clock.runFor(27_000);
  assert.equal((await calls(page, 'lan_respond_sync')).length, 2);
  await page.clock.runFor(1_000);
  await ask.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => window.__fakeCalls.filter((c) => c.cmd === 'lan_respond_sync').length === 3);
  assert.deepEqual((await calls(page, 'lan_respond_sync'))[2], { request: 's3', accept: false, payload: '' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('pulling subscriptions from another device: paired devices only, success, refusal, a bad payload, no devices', { skip }, async () => {
  const { page, errors } = await open({ devices: DEVICES });
  await nav(page, 'Subscriptions');
  const button = page.getByRole('button', { name: 'LAN Sync' });
  assert.equal(await button.getAttribute('title'), 'Pull subscriptions and current selection from a paired device (needs their approval).');
  const dialog = page.getByRole('dialog', { name: 'LAN Sync' });
  const row = (fp) => dialog.locator(`[data-fp="${fp}"]`);
  const cases = [
    ['native.lanRejected', null, 'Declined or timed out'],
    [null, '{"v":2,"subs":[]}', 'Received config is invalid'],
  ];
  for (const [fail, payload, shown] of cases) {
    await page.evaluate(([f, p]) => {
      window.__fakeLan.fail = f ? { lan_sync_pull: f } : {};
      if (p) window.__fakeLan.syncPayload = p;
    }, [fail, payload]);
    await button.click();
    await row('a'.repeat(64)).waitFor();
    // The unpaired phone would refuse without asking its user: it is not offered, and the dialog says why.
    assert.equal(await row('c'.repeat(64)).count(), 0);
    await dialog.getByText('Only paired devices are listed').waitFor();
    await row('a'.repeat(64)).getByRole('button', { name: 'Sync' }).click();
    await page.getByText(shown).waitFor();
    assert.equal(await dialog.isVisible(), true);
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => window.__fakeListeners('lan://devices')), 0);
  }

  // One sync at a time: every button is off while it runs.
  await page.evaluate(() => {
    window.__fakeLan.syncPayload = '{"v":1,"subs":[]}';
    window.__fakeLan.hold = ['lan_sync_pull'];
  });
  await button.click();
  await row('a'.repeat(64)).getByRole('button', { name: 'Sync' }).click();
  await row('a'.repeat(64)).getByRole('button', { name: 'Syncing…' }).waitFor();
  assert.equal(await row('c'.repeat(64)).count(), 0);
  await dialog.screenshot({ path: join(outDir, 'lan-sync-dialog.png') });
  await page.evaluate(() => window.__fakeRelease('lan_sync_pull'));
  await dialog.locator('[data-confirm]').waitFor();
  await dialog.getByRole('button', { name: 'Apply' }).click();
  await page.getByText('Synced 0 subscriptions').waitFor();
  await dialog.waitFor({ state: 'hidden' });
  assert.deepEqual((await calls(page, 'lan_sync_pull')).at(-1), { fingerprint: 'a'.repeat(64) });
  assert.deepEqual(errors, []);
  await page.close();

  const empty = await open({ devices: [] });
  await nav(empty.page, 'Subscriptions');
  await empty.page.getByRole('button', { name: 'LAN Sync' }).click();
  await empty.page.getByText('No devices found. Open Zorvantel on both and keep them on the same network.').waitFor();
  await empty.page.close();
});

test('a pulled payload waits for Apply: what it would change is shown first, Cancel applies nothing', { skip }, async () => {
  const payload = JSON.stringify({
    v: 1,
    subs: [
      { name: 'Work', url: 'https://sub.example/work', content: 'trojan://p@h:1#Tokyo-1\n' },
      { name: 'Home', url: '', content: 'trojan://p@h:1#Osaka-2\n' },
      { name: 'Empty', url: '', content: '' },
    ],
    sel: { activeUrl: 'https://sub.example/work', activeName: 'Work', node: 'Tokyo-1', chain: [] },
  });
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await open({ devices: DEVICES, syncPayload: payload }, false, theme);
    await nav(page, 'Subscriptions');
    const dialog = page.getByRole('dialog', { name: 'LAN Sync' });
    const desk = dialog.locator(`[data-fp="${'a'.repeat(64)}"]`);
    const confirm = dialog.locator('[data-confirm]');
    const saves = async () => (await calls(page, 'save_subscriptions')).length;
    const before = await saves();

    await page.getByRole('button', { name: 'LAN Sync' }).click();
    await desk.getByRole('button', { name: 'Sync' }).click();
    await confirm.waitFor();
    const shown = await confirm.innerText();
    for (const line of [
      'Apply this configuration?',
      'From Office Desk',
      `Device fingerprint: ${'a'.repeat(64)}`,
      '2 subscriptions will be added or updated',
      'The active subscription changes to Work',
      'The selected node changes to Tokyo-1, if it exists',
    ])
      assert.ok(shown.includes(line), `${line} in ${shown}`);
    await dialog.screenshot({ path: join(outDir, `lan-sync-confirm-${theme}.png`) });

    // Cancel: back to the device list with nothing saved or announced.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await desk.waitFor();
    assert.equal(await confirm.count(), 0);
    assert.equal(await saves(), before);
    assert.equal(await page.getByText(/^Synced /).count(), 0);

    // Pulled again and applied: the merge saves the list once and the dialog closes.
    await desk.getByRole('button', { name: 'Sync' }).click();
    await confirm.waitFor();
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await page.getByText(/^Synced \d+ subscriptions$/).waitFor();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await saves(), before + 1);
    assert.equal((await calls(page, 'lan_sync_pull')).length, 2);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('the save folder card: default folder, a cancelled choice, a new folder', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await open({ saveDirectory: null }, false, theme);
    await nav(page, 'Settings');
    const card = page.locator('[data-card="lan-storage"]');
    await card.getByText('System Downloads folder').waitFor();
    await card.screenshot({ path: join(outDir, `lan-storage-${theme}.png`) });
    await card.getByRole('button', { name: 'Choose folder' }).click();
    await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === 'lan_pick_save_directory'));
    await card.getByRole('button', { name: 'Choose folder' }).waitFor({ state: 'visible' });
    assert.equal(await card.getByText('System Downloads folder').count(), 1);
    assert.equal(await page.getByText('File save location updated').count(), 0);
    await page.evaluate(() => (window.__fakeLan.saveDirectory = '/home/u/LAN Inbox'));
    await card.getByRole('button', { name: 'Choose folder' }).click();
    await card.getByText('/home/u/LAN Inbox').waitFor();
    await page.getByText('File save location updated').waitFor();
    assert.equal(await card.locator('.path').getAttribute('title'), '/home/u/LAN Inbox');
    assert.deepEqual(errors, []);
    await page.close();
  }
});
