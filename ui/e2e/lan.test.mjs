// The LAN tab of the built application in Chromium against the fake shell: the device groups and the
// conversation (screenshots in both themes in test-output/), the composer's byte limit and keys, live
// transfers and their progress, the row menu, every dialog, and the request queues with their time
// limits under a fake clock.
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

const FP = { desk: 'a'.repeat(64), laptop: 'b'.repeat(64), phone: 'c'.repeat(64), tv: 'd'.repeat(64) };
const NOW = Math.floor(Date.now() / 1000);

const row = (over) => ({
  id: 'r1',
  direction: 'send',
  peerAlias: 'Office Desk',
  peerFingerprint: FP.desk,
  fileName: '',
  size: 0,
  state: 'COMPLETED',
  finishedAt: NOW - 600,
  savePath: null,
  text: null,
  ...over,
});

const LAN = {
  devices: [
    { alias: 'Office Desk', fingerprint: FP.desk, address: '192.168.77.21', port: 53317, deviceType: 'desktop', trusted: true },
    { alias: 'Kitchen Phone', fingerprint: FP.phone, address: '192.168.77.40', port: 53317, deviceType: 'phone', trusted: false },
    { alias: 'Living Room', fingerprint: FP.tv, address: '192.168.77.41', port: 53317, deviceType: null, trusted: false },
  ],
  trusted: [
    { fingerprint: FP.desk, alias: 'Desk (old name)', platform: null, autoAccept: false },
    { fingerprint: FP.laptop, alias: 'Travel Laptop', platform: null, autoAccept: false },
  ],
  conversations: {
    [FP.desk]: [
      row({ id: 'm1', text: 'Here are the slides for tomorrow', finishedAt: NOW - 4000 }),
      row({ id: 'f1', direction: 'receive', fileName: 'slides.pptx', size: 2_400_000, savePath: '/home/u/Downloads/slides.pptx', finishedAt: NOW - 3990 }),
      row({ id: 'f2', fileName: 'old-notes.md', size: 1536, state: 'FAILED', savePath: '/home/u/old-notes.md', finishedAt: NOW - 120 }),
      row({ id: 'f3', direction: 'receive', fileName: 'archive.TAR', size: 10240, savePath: null, finishedAt: NOW - 100 }),
      row({ id: 'm2', direction: 'receive', text: 'Thanks!', finishedAt: NOW - 60 }),
    ],
  },
  transfers: [
    { id: 'live1', direction: 'send', peerAlias: 'Office Desk', peerFingerprint: FP.desk, fileName: 'video.mp4', size: 1024, state: 'TRANSFERRING', savePath: '/home/u/video.mp4' },
    { id: 'done0', direction: 'send', peerAlias: 'Office Desk', peerFingerprint: FP.desk, fileName: 'x.txt', size: 5, state: 'COMPLETED', savePath: null },
  ],
  picked: ['/home/u/a.txt', '/home/u/b.png'],
};

async function open(opts = {}, theme = 'light', clock = false, started = true) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript(() => localStorage.clear());
  await page.addInitScript(installFakeShell, { settings: { 'vesmark.prefs.migrated': true }, lan: LAN, ...opts });
  await page.goto(`${browser.base}/app/index.html`);
  await page.waitForFunction(() => window.__fakeCalls?.some((c) => c.cmd === 'window.show'));
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'LAN' }).click();
  if (started) await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === 'lan_scan_subnet'));
  return { page, errors };
}

const calls = (page, cmd) => page.evaluate((c) => window.__fakeCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
const waitCalls = (page, cmd, n) =>
  page.waitForFunction(([c, k]) => window.__fakeCalls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
const select = (page, fp) => page.locator(`[data-group="paired"] [data-fp="${fp}"]`).click();

test('devices in two groups and a conversation, in both themes', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await open({}, theme);
    const paired = page.locator('[data-group="paired"]');
    const nearby = page.locator('[data-group="nearby"]');
    await paired.getByText('Paired · 2').waitFor();
    // The device list's alias wins over the stored one; a paired device missing from the list is offline.
    assert.match(await paired.locator(`[data-fp="${FP.desk}"]`).innerText(), /Office Desk\s+Online · 192\.168\.77\.21/);
    assert.match(await paired.locator(`[data-fp="${FP.laptop}"]`).innerText(), /Travel Laptop\s+Offline/);
    assert.equal(await nearby.getByText('Nearby · 2').count(), 1);
    assert.equal(await nearby.locator('.device-icon[data-type="unknown"]').count(), 1);
    assert.equal(await page.getByText('Select a device on the left to start chatting').count(), 1);
    await page.screenshot({ path: join(outDir, `lan-devices-${theme}.png`) });

    await select(page, FP.desk);
    await page.getByText('Here are the slides for tomorrow').waitFor();
    // Finished rows in order, then the live transfer; COMPLETED ones from the list are not live.
    assert.deepEqual(
      await page.locator('[data-row]').evaluateAll((els) => els.map((e) => `${e.dataset.row}:${e.dataset.live}`)),
      ['m1:false', 'f1:false', 'f2:false', 'f3:false', 'm2:false', 'live1:true'],
    );
    // A divider above the first row and above rows 300 s or more after the one before.
    assert.equal(await page.locator('.divider').count(), 2);
    assert.equal(await page.locator('[data-row="f1"] .file-type-icon').getAttribute('data-group'), 'presentation');
    assert.equal(await page.locator('[data-row="f3"] .file-type-icon').getAttribute('data-group'), 'archive');
    assert.match(await page.locator('[data-row="f2"]').innerText(), /1\.5 KB · Failed[\s\S]*Resend/);
    assert.match(await page.locator('[data-row="f1"]').innerText(), /2\.3 MB · ✓ Completed/);
    // No progress yet: 0 % of the row's own size.
    assert.match(await page.locator('[data-row="live1"]').innerText(), /0 B \/ 1\.0 KB\s+0%\s+Transferring/);
    await page.screenshot({ path: join(outDir, `lan-conversation-${theme}.png`) });

    // The paired device that is offline: its conversation opens, nothing can be sent.
    await select(page, FP.laptop);
    await page.getByText('No messages yet — send a message or a file').waitFor();
    assert.equal(await page.locator('.composer textarea').isDisabled(), true);
    assert.equal(await page.locator('.composer textarea').getAttribute('placeholder'), 'Pair first to transfer — tap Pair on a device');
    assert.equal(await page.getByRole('button', { name: 'Send files' }).isDisabled(), true);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('the composer: byte limit, blank text, Enter and Shift+Enter, and pasted files', { skip }, async () => {
  const { page, errors } = await open({ lan: { ...LAN, clipboard: [] } });
  await select(page, FP.desk);
  const box = page.locator('.composer textarea');
  const send = page.locator('.composer').getByRole('button', { name: 'Send', exact: true });
  await box.waitFor();
  assert.equal(await box.getAttribute('placeholder'), 'Type a message, Enter to send…');
  const cases = [
    ['é'.repeat(32768), false], // 65536 bytes
    ['é'.repeat(32768) + 'a', true], // 65537 bytes
    ['   \n  ', true],
    ['hello', false],
  ];
  for (const [text, disabled] of cases) {
    await box.fill(text);
    assert.equal(await send.isDisabled(), disabled, `${text.length} characters`);
  }
  await box.fill('line one');
  await box.press('Shift+Enter');
  assert.deepEqual(await calls(page, 'lan_send_text'), []);
  await box.pressSequentially('line two');
  await box.press('Enter');
  await waitCalls(page, 'lan_send_text', 1);
  assert.deepEqual(await calls(page, 'lan_send_text'), [{ fingerprint: FP.desk, text: 'line one\nline two' }]);
  await page.getByText('line two').waitFor();
  assert.equal(await box.inputValue(), '');

  // Pasted text goes into the field as usual.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: browser.base });
  await page.evaluate(() => navigator.clipboard.writeText('pasted words'));
  await box.focus();
  await page.keyboard.press('Control+V');
  assert.equal(await box.inputValue(), 'pasted words');
  await box.fill('');
  assert.deepEqual(await calls(page, 'lan_clipboard_files'), []);

  // A paste that carries files sends the clipboard's files; here there are none.
  await box.evaluate((el) => {
    const data = new DataTransfer();
    data.items.add(new File(['x'], 'x.txt', { type: 'text/plain' }));
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.getByText('No files on the clipboard').waitFor();
  assert.deepEqual(await calls(page, 'lan_send_files'), []);

  // Send files: the picked paths go to the selected device.
  await page.getByRole('button', { name: 'Send files' }).click();
  await waitCalls(page, 'lan_send_files', 1);
  assert.deepEqual(await calls(page, 'lan_send_files'), [{ fingerprint: FP.desk, paths: LAN.picked }]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('live transfers: progress, pause, cancel, and the end of a transfer', { skip }, async () => {
  const { page, errors } = await open();
  await select(page, FP.desk);
  const live = page.locator('[data-row="live1"]');
  await live.waitFor();
  // The file's icon and name start at the row's left edge, as in finished rows, though the progress
  // line makes the live row wider than they are.
  const edges = await live.evaluate((row) => [row.querySelector('.bubble').getBoundingClientRect().left, row.querySelector('.file-open svg').getBoundingClientRect().left]);
  assert.ok(edges[1] - edges[0] < 20, `icon at ${edges[1]}, row at ${edges[0]}`);
  await emit(page, 'lan://progress', { taskId: 'live1', bytesDone: 512, bytesTotal: 1024, speedBps: 0, etaSecs: null });
  await live.getByText('50%').waitFor();
  assert.match(await live.innerText(), /512 B \/ 1\.0 KB\s+50%/);
  await live.getByRole('button', { name: 'Pause' }).click();
  await waitCalls(page, 'lan_pause_transfer', 1);
  assert.deepEqual(await calls(page, 'lan_pause_transfer'), [{ task: 'live1' }]);
  await emit(page, 'lan://transfer', { ...LAN.transfers[0], state: 'PAUSED' });
  await live.getByRole('button', { name: 'Resume' }).click();
  await waitCalls(page, 'lan_resume_transfer', 1);

  // A new transfer to the selected device appears as a live row; another device's does not.
  await emit(page, 'lan://transfer', { ...LAN.transfers[0], id: 'live2', fileName: 'b.png', state: 'WAITING_APPROVAL' });
  await emit(page, 'lan://transfer', { ...LAN.transfers[0], id: 'other', peerFingerprint: FP.laptop, state: 'PENDING' });
  await page.locator('[data-row="live2"]').getByText('Awaiting approval').waitFor();
  assert.equal(await page.locator('[data-row="other"]').count(), 0);

  // Cancelled: the live row and its progress go, and the conversation is read again.
  const before = (await calls(page, 'lan_get_conversation')).length;
  await live.getByRole('button', { name: 'Cancel' }).click();
  await waitCalls(page, 'lan_cancel_transfer', 1);
  await emit(page, 'lan://transfer', { ...LAN.transfers[0], state: 'CANCELED' });
  await live.waitFor({ state: 'detached' });
  await waitCalls(page, 'lan_get_conversation', before + 1);
  // Should the same task come back, it starts from nothing.
  await emit(page, 'lan://transfer', { ...LAN.transfers[0], state: 'TRANSFERRING' });
  await live.getByText('0%').waitFor();

  // A text from the selected device reloads the conversation; from another one it is a notice.
  await emit(page, 'lan://text', row({ id: 't9', peerFingerprint: FP.laptop, text: 'hi' }));
  await page.getByText('Text message received').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('transfer control as the service answers it: an incoming pause cancels, a resume of a gone file fails', { skip }, async () => {
  const live = (over) => ({ direction: 'send', peerAlias: 'Office Desk', peerFingerprint: FP.desk, size: 4096, savePath: null, ...over });
  const lan = {
    ...LAN,
    transfers: [
      live({ id: 'in1', direction: 'receive', fileName: 'photo.jpg', state: 'TRANSFERRING' }),
      live({ id: 'gone1', fileName: 'gone.bin', state: 'PAUSED', savePath: '/home/u/gone.bin' }),
      live({ id: 'held1', fileName: 'held.bin', state: 'PAUSED', savePath: '/home/u/held.bin' }),
    ],
    missing: ['/home/u/gone.bin'],
  };
  const { page, errors } = await open({ lan });
  await select(page, FP.desk);
  const failed = page.getByText('The LAN transfer service reported an error');

  // The receiving side cannot hold an upload: its pause ends the row, with no error.
  const incoming = page.locator('[data-row="in1"]');
  await incoming.getByRole('button', { name: 'Pause' }).click();
  await incoming.waitFor({ state: 'detached' });
  assert.equal(await failed.count(), 0);

  // A paused file that went away cannot be resumed: the row ends and the error shows.
  const gone = page.locator('[data-row="gone1"]');
  await gone.getByRole('button', { name: 'Resume' }).click();
  await failed.first().waitFor();
  await gone.waitFor({ state: 'detached' });

  // Cancelling a paused task ends it.
  const held = page.locator('[data-row="held1"]');
  await held.getByRole('button', { name: 'Cancel' }).click();
  await held.waitFor({ state: 'detached' });
  assert.deepEqual(await page.evaluate(() => window.__fakeLan.transfers.map((t) => t.id)), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the row menu: items by row kind, keyboard, copy, delete and resend', { skip }, async () => {
  // A sent file with its path: the user's own file, which the native side will not act on.
  const report = row({ id: 'f4', fileName: 'report.pdf', size: 2048, savePath: '/home/u/report.pdf', finishedAt: NOW - 30 });
  const { page, errors } = await open({ lan: { ...LAN, conversations: { [FP.desk]: [...LAN.conversations[FP.desk], report] } } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: browser.base });
  await select(page, FP.desk);
  const menu = page.getByRole('menu');

  // A file without a saved path: copy, open and folder disabled with the reason as tooltip.
  await page.locator('[data-row="f3"] .bubble').click({ button: 'right' });
  await menu.waitFor();
  assert.deepEqual(
    await menu.getByRole('menuitem').evaluateAll((els) => els.map((e) => `${e.textContent}:${e.disabled}`)),
    ['Copy:true', 'Delete:false', 'Open file:true', 'Show in folder:true'],
  );
  assert.equal(await menu.getByRole('menuitem', { name: 'Open file' }).getAttribute('title'),
    'The file is missing, or this older record has no local path.');
  assert.equal(await menu.getByRole('menuitem', { name: 'Delete' }).evaluate((e) => e === document.activeElement), true);
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });

  // From the keyboard on a text row: Shift+F10, arrows wrap around, Enter runs the item.
  await page.locator('[data-row="m1"] .bubble').focus();
  await page.keyboard.press('Shift+F10');
  await menu.waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.textContent);
  assert.equal(await focused(), 'Copy');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'Delete');
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  await page.getByText('Copied', { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Here are the slides for tomorrow');

  // A received file opens with a click.
  await page.locator('[data-row="f1"] .file-open').click();
  await waitCalls(page, 'lan_open_path', 1);
  assert.deepEqual(await calls(page, 'lan_open_path'), [{ path: '/home/u/Downloads/slides.pptx' }]);

  // Delete asks first, then removes the row and its file.
  await page.locator('[data-row="f1"] .file-open').click({ button: 'right' });
  await menu.getByRole('menuitem', { name: 'Delete' }).click();
  const ask = page.getByRole('alertdialog');
  assert.match(await ask.innerText(), /Delete this item and the original file\?/);
  await ask.getByRole('button', { name: 'Delete' }).click();
  await page.locator('[data-row="f1"]').waitFor({ state: 'detached' });
  assert.deepEqual(await calls(page, 'lan_delete_file'), [{ id: 'f1', path: '/home/u/Downloads/slides.pptx' }]);

  // A sent file's row neither opens nor offers copy, open or folder; its Delete promises to keep the
  // file and removes the history entry only.
  const sent = page.locator('[data-row="f4"]');
  assert.equal(await sent.locator('.file-open').isDisabled(), true);
  await sent.locator('.bubble').click({ button: 'right' });
  await menu.waitFor();
  assert.deepEqual(await menu.getByRole('menuitem').evaluateAll((els) => els.map((e) => `${e.textContent}:${e.disabled}`)), ['Delete:false']);
  assert.equal(await menu.locator('hr').count(), 0);
  await menu.getByRole('menuitem', { name: 'Delete' }).click();
  assert.match(await ask.innerText(), /Remove this item from the history\? The file itself is kept\./);
  await ask.getByRole('button', { name: 'Delete' }).click();
  await sent.waitFor({ state: 'detached' });
  assert.deepEqual((await calls(page, 'lan_delete_file'))[1], { id: 'f4', path: null });
  assert.deepEqual(await calls(page, 'lan_open_path'), [{ path: '/home/u/Downloads/slides.pptx' }]);

  // Resend a failed file: the old history row goes (not the file), and the file is sent again.
  await page.locator('[data-row="f2"]').getByRole('button', { name: 'Resend' }).click();
  await waitCalls(page, 'lan_send_files', 1);
  assert.deepEqual((await calls(page, 'lan_delete_file'))[2], { id: 'f2', path: null });
  assert.deepEqual(await calls(page, 'lan_send_files'), [{ fingerprint: FP.desk, paths: ['/home/u/old-notes.md'] }]);
  await page.locator('[data-row="f2"]').waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the dialogs: add by address, QR code, settings, paired devices, pairing from the list', { skip }, async () => {
  const local = { alias: 'Desk & Lab', fingerprint: 'e'.repeat(64), deviceType: 'desktop', port: 53317, ip: '192.168.77.10' };
  const { page, errors } = await open({ lan: { ...LAN, local } });
  const sheet = async (item) => {
    await page.getByRole('button', { name: 'Add device' }).first().click();
    await page.getByRole('menuitem', { name: item }).click();
  };

  await sheet('Manual connect');
  const add = page.getByRole('dialog', { name: 'Add device' });
  const addButton = add.getByRole('button', { name: 'Add device' });
  assert.equal(await addButton.isDisabled(), true);
  await add.getByPlaceholder('IP or IP:port').fill('  ');
  assert.equal(await addButton.isDisabled(), true);
  await add.getByPlaceholder('IP or IP:port').fill(' 192.168.77.5:53317 ');
  await add.screenshot({ path: join(outDir, 'lan-dialog-add.png') });
  await addButton.click();
  await page.getByText('Added', { exact: true }).waitFor();
  assert.deepEqual(await calls(page, 'lan_add_manual_device'), [{ addr: '192.168.77.5:53317' }]);
  await add.waitFor({ state: 'hidden' });

  await sheet('My QR code');
  const qr = page.getByRole('dialog', { name: 'My QR code' });
  const text = await qr.locator('svg[data-qr]').getAttribute('data-qr');
  assert.equal(text, `zorvantel://lan?v=1&ip=192.168.77.10&port=53317&fp=${'e'.repeat(64)}&alias=Desk%20%26%20Lab`);
  assert.match(await qr.innerText(), /Desk & Lab\s+192\.168\.77\.10:53317/);
  await qr.screenshot({ path: join(outDir, 'lan-dialog-qr.png') });
  await qr.getByRole('button', { name: 'Done' }).click();

  await page.getByRole('button', { name: 'Settings' }).last().click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  assert.equal(await settings.getByPlaceholder('Device name').inputValue(), 'This Desk');
  await settings.getByPlaceholder('Device name').fill('   ');
  assert.equal(await settings.getByRole('button', { name: 'Save' }).isDisabled(), true);
  await settings.getByPlaceholder('Device name').fill('  Studio  ');
  await settings.getByRole('switch', { name: 'Accept incoming' }).click();
  assert.equal(await settings.getByRole('switch', { name: 'Auto-accept from paired' }).isDisabled(), true);
  await settings.getByRole('switch', { name: 'Discoverable' }).click();
  await settings.screenshot({ path: join(outDir, 'lan-dialog-settings.png') });
  await settings.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved', { exact: true }).waitFor();
  assert.deepEqual(await calls(page, 'lan_update_settings'), [
    { settings: { alias: 'Studio', discoverable: false, acceptIncoming: false, autoAcceptTrusted: false, defaultSaveDir: '', maxConcurrent: 3 } },
  ]);
  assert.equal(await page.locator('.side-head .dot.lit').count(), 0);

  await sheet('Manage paired devices');
  const managed = page.getByRole('dialog', { name: 'Paired · 2' });
  assert.match(await managed.innerText(), /Travel Laptop\s+Paired · bbbbbbbbbbbb…/);
  await managed.screenshot({ path: join(outDir, 'lan-dialog-paired.png') });
  await managed.getByRole('button', { name: 'Unpair' }).last().click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Unpair' }).click();
  await page.getByText('Unpaired', { exact: true }).waitFor();
  assert.deepEqual(await calls(page, 'lan_unpair'), [{ fingerprint: FP.laptop }]);
  await page.getByRole('dialog', { name: 'Paired · 1' }).getByRole('button', { name: 'Close' }).click();

  // Pairing a nearby device: the button says so while it runs, then the conversation opens.
  await page.evaluate(() => window.__fakeLan.hold.push('lan_pair'));
  const phone = page.locator(`[data-group="nearby"] [data-fp="${FP.phone}"]`);
  await phone.getByRole('button', { name: 'Pair' }).click();
  await phone.getByRole('button', { name: 'Pairing…' }).waitFor();
  assert.equal(await page.locator(`[data-group="nearby"] [data-fp="${FP.tv}"]`).getByRole('button').isDisabled(), true);
  await page.evaluate(() => window.__fakeRelease('lan_pair'));
  await page.locator(`[data-group="paired"] [data-fp="${FP.phone}"].selected`).waitFor();
  assert.equal(await phone.count(), 0);

  // Without an address there is no QR code.
  await page.evaluate(() => (window.__fakeLan.local = { ...window.__fakeLan.local, ip: null }));
  assert.deepEqual(errors, []);
  await page.close();
  const second = await open({ lan: { ...LAN, local: { ...local, ip: null } } });
  await second.page.getByRole('button', { name: 'Add device' }).first().click();
  await second.page.getByRole('menuitem', { name: 'My QR code' }).click();
  const none = second.page.getByRole('dialog', { name: 'My QR code' });
  await none.getByText('No LAN address — make sure you\'re on Wi-Fi or Ethernet').waitFor();
  assert.equal(await none.locator('svg[data-qr]').count(), 0);
  await second.page.close();
});

test('request queues: duplicates once, auto-decline 28 s after arrival, expired ones dropped, Escape declines', { skip }, async () => {
  const { page, errors } = await open({}, 'light', true);
  // Time moves only when the test says so: a loaded machine must not eat the second of slack below.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
  const pair = (id, alias) => emit(page, 'lan://pair', { requestId: id, peerAlias: alias, peerFingerprint: FP.phone });
  const dialog = page.getByRole('dialog', { name: 'Pairing request' });

  await pair('p1', 'Kitchen Phone');
  await page.clock.runFor(1_000);
  await pair('p2', 'Travel Laptop');
  await pair('p1', 'Kitchen Phone');
  await dialog.getByText('Kitchen Phone').waitFor();
  await dialog.screenshot({ path: join(outDir, 'lan-dialog-pair.png') });
  await page.clock.runFor(26_000);
  assert.deepEqual(await calls(page, 'lan_respond_pair'), []);
  // p1 is declined 28 s after it arrived, while the service (30 s) still holds it; p2 waited in the
  // queue since its own arrival, so its decline follows a second later, not 28 s after it is shown.
  await page.clock.runFor(1_000);
  await dialog.getByText('Travel Laptop').waitFor();
  assert.deepEqual(await calls(page, 'lan_respond_pair'), [{ request: 'p1', accept: false }]);
  await page.clock.runFor(1_000);
  await dialog.waitFor({ state: 'hidden' });
  assert.deepEqual(await calls(page, 'lan_respond_pair'), [
    { request: 'p1', accept: false },
    { request: 'p2', accept: false },
  ]);

  // An automatic decline that the service refuses (the request ended there first) leaves quietly.
  await page.evaluate(() => (window.__fakeLan.fail = { lan_respond_pair: 'native.lanError' }));
  await pair('p0', 'Late Phone');
  await dialog.getByText('Late Phone').waitFor();
  await page.clock.runFor(28_000);
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await page.getByText('The LAN transfer service reported an error').count(), 0);
  await page.evaluate(() => (window.__fakeLan.fail = {}));

  // While an answer is slow, a waiting request can expire at the service: it is dropped, not shown.
  await page.evaluate(() => window.__fakeLan.hold.push('lan_respond_pair'));
  await pair('p3', 'Kitchen Phone');
  await pair('p4', 'Stale Tablet');
  await page.clock.runFor(20_000);
  await pair('p5', 'Fresh Laptop');
  await dialog.getByRole('button', { name: 'Accept' }).click();
  await waitCalls(page, 'lan_respond_pair', 4);
  assert.equal(await dialog.getByRole('button', { name: 'Decline' }).isDisabled(), true);
  await page.clock.runFor(20_000);
  const trustedReads = (await calls(page, 'lan_list_trusted')).length;
  await page.evaluate(() => {
    window.__fakeLan.hold = [];
    window.__fakeRelease('lan_respond_pair');
  });
  await dialog.getByText('Fresh Laptop').waitFor();
  await page.getByText('Paired', { exact: true }).first().waitFor();
  assert.equal((await calls(page, 'lan_list_trusted')).length, trustedReads + 1);
  await dialog.getByRole('button', { name: 'Decline' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.deepEqual((await calls(page, 'lan_respond_pair')).slice(3), [
    { request: 'p3', accept: true },
    { request: 'p5', accept: false },
  ]);

  // Incoming: Escape declines and the dialog stays until the answer is through.
  const incoming = page.getByRole('dialog', { name: 'Incoming text message' });
  await page.evaluate(() => window.__fakeLan.hold.push('lan_respond_incoming'));
  await emit(page, 'lan://incoming', { taskId: 'i1', peerAlias: 'Kitchen Phone', files: [], totalSize: 11, text: 'hello there' });
  await emit(page, 'lan://incoming', { taskId: 'i2', peerAlias: 'Travel Laptop', files: [{ name: 'report.pdf', size: 1023 }, { name: '.bashrc', size: 10240 }], totalSize: 11263, text: null });
  await emit(page, 'lan://incoming', { taskId: 'i1', peerAlias: 'Kitchen Phone', files: [], totalSize: 11, text: 'hello there' });
  await incoming.getByText('hello there').waitFor();
  assert.match(await incoming.innerText(), /From Kitchen Phone · 11 B/);
  await page.keyboard.press('Escape');
  await waitCalls(page, 'lan_respond_incoming', 1);
  assert.equal(await incoming.isVisible(), true);
  assert.equal(await incoming.getByRole('button', { name: 'Accept' }).isDisabled(), true);
  await page.evaluate(() => {
    window.__fakeLan.hold = [];
    window.__fakeRelease('lan_respond_incoming');
  });
  const files = page.getByRole('dialog', { name: 'Incoming files' });
  await files.getByText('report.pdf').waitFor();
  assert.match(await files.innerText(), /From Travel Laptop · 11 KB[\s\S]*report\.pdf\s+1023 B[\s\S]*\.bashrc\s+10 KB/);
  assert.deepEqual(await files.locator('.file-type-icon').evaluateAll((els) => els.map((e) => e.dataset.group)), ['pdf', 'generic']);
  await files.screenshot({ path: join(outDir, 'lan-dialog-incoming.png') });
  await files.getByRole('button', { name: 'Accept' }).click();
  await files.waitFor({ state: 'hidden' });
  assert.deepEqual(await calls(page, 'lan_respond_incoming'), [
    { task: 'i1', accept: false, dir: null },
    { task: 'i2', accept: true, dir: null },
  ]);

  // An offer that waited longer than the service keeps it is never shown.
  await page.evaluate(() => window.__fakeLan.hold.push('lan_respond_incoming'));
  await emit(page, 'lan://incoming', { taskId: 'i3', peerAlias: 'A', files: [{ name: 'a.txt', size: 1 }], totalSize: 1, text: null });
  await emit(page, 'lan://incoming', { taskId: 'i4', peerAlias: 'B', files: [{ name: 'b.txt', size: 1 }], totalSize: 1, text: null });
  await files.getByText('a.txt').waitFor();
  await files.getByRole('button', { name: 'Decline' }).click();
  await page.clock.runFor(121_000);
  await page.evaluate(() => window.__fakeRelease('lan_respond_incoming'));
  await files.waitFor({ state: 'hidden' });
  assert.deepEqual((await calls(page, 'lan_respond_incoming')).map((a) => a.task), ['i1', 'i2', 'i3']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('leaving the page drops its subscriptions and answers nothing afterwards', { skip }, async () => {
  const { page, errors } = await open({}, 'light', true);
  assert.equal(await page.evaluate(() => window.__fakeListeners('lan://pair')), 1);
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Settings' }).click();
  for (const e of ['lan://devices', 'lan://pair', 'lan://incoming', 'lan://transfer', 'lan://progress', 'lan://text'])
    await page.waitForFunction((x) => window.__fakeListeners(x) === 0, e);
  await emit(page, 'lan://pair', { requestId: 'p1', peerAlias: 'Kitchen Phone', peerFingerprint: FP.phone });
  await page.clock.runFor(60_000);
  assert.equal(await page.getByRole('dialog', { name: 'Pairing request' }).count(), 0);
  assert.deepEqual(await calls(page, 'lan_respond_pair'), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a failed start leaves send and pair off until the refresh button succeeds', { skip }, async () => {
  const { page, errors } = await open({ lan: { ...LAN, fail: { lan_list_trusted: 'native.lanError' } } }, 'light', false, false);
  await page.getByText('The LAN transfer service reported an error').waitFor();
  const pairButton = page.locator(`[data-group="nearby"] [data-fp="${FP.phone}"]`).getByRole('button');
  assert.equal(await page.locator('[data-group="nearby"] [data-fp]').count(), 0); // never subscribed
  await page.evaluate(() => (window.__fakeLan.fail = {}));
  await page.getByRole('button', { name: 'Refresh' }).click();
  await pairButton.waitFor();
  assert.equal(await pairButton.isDisabled(), false);
  assert.equal((await calls(page, 'lan_start')).length, 2);
  assert.deepEqual(errors, []);
  await page.close();
});
