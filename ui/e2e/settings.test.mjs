// The settings and help pages of the built application in Chromium against the fake shell: every
// settings category (screenshots in test-output/), the network form's checks, confirmation and
// save, the locked form while connected, and the help page's search and way back.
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

async function open(opts = {}, theme = 'light') {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript(() => localStorage.clear());
  await page.addInitScript(installFakeShell, { settings: { 'vesmark.prefs.migrated': true }, logDirectory: '/home/user/.local/share/dev.vesmark.client/logs', ...opts });
  await page.goto(`${browser.base}/app/index.html`);
  await page.waitForFunction(() => window.__fakeCalls?.some((c) => c.cmd === 'window.show'));
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  return { page, errors };
}

const category = (page, name) => page.getByRole('group', { name: 'Settings' }).getByRole('button', { name, exact: true });
const calls = (page, cmd) => page.evaluate((c) => window.__fakeCalls.filter((x) => x.cmd === c), cmd);

test('every settings category, in both themes', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await open({}, theme);
    const general = page.locator('[data-category="general"]');
    await general.getByText('/home/user/.local/share/dev.vesmark.client/logs').waitFor();
    assert.equal(await general.getByRole('heading').allInnerTexts().then((h) => h.join('|')), 'Appearance and language|Startup|LAN|Logs');
    assert.equal(await page.getByRole('combobox', { name: 'Interface language' }).innerText().then((t) => t.trim()), 'English');
    await page.screenshot({ path: join(outDir, `settings-general-${theme}.png`) });
    for (const [name, slug] of [['Network', 'network'], ['Shortcuts', 'shortcuts'], ['Updates', 'updates'], ['About', 'about']]) {
      await category(page, name).click();
      await page.locator(`[data-category="${slug}"]`).waitFor({ state: 'visible' });
      assert.equal(await page.locator('.settings-page .panel:not([hidden])').count(), 1);
      await page.screenshot({ path: join(outDir, `settings-${slug}-${theme}.png`) });
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('the network form: TUN cards follow the mode, checks come before the question, and a save sends the record', { skip }, async () => {
  const { page, errors } = await open();
  await category(page, 'Network').click();
  const panel = page.locator('[data-category="network"]');
  assert.equal(await panel.getByRole('heading', { name: 'TUN options' }).count(), 0);
  assert.equal(await page.locator('#proxy-port').inputValue(), '2080');
  assert.equal(await panel.getByText('127.0.0.1:2080').count(), 1);
  const save = panel.getByRole('button', { name: 'Save network settings' });
  assert.equal(await save.isDisabled(), true);

  // The selected proxy handling asks nothing; another one asks first.
  await panel.getByRole('group', { name: 'Proxy handling' }).getByRole('button', { name: 'System proxy' }).click();
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  await panel.getByRole('group', { name: 'Proxy handling' }).getByRole('button', { name: 'TUN' }).click();
  const ask = page.getByRole('alertdialog');
  await ask.waitFor();
  assert.match(await ask.innerText(), /Change proxy handling\?/);
  await ask.getByRole('button', { name: 'Continue' }).click();
  await panel.getByRole('heading', { name: 'TUN options' }).waitFor();
  await panel.getByRole('heading', { name: 'DNS settings' }).waitFor();
  assert.equal(await panel.getByRole('combobox', { name: 'Remote DNS' }).count(), 0);
  await panel.getByRole('group', { name: 'DNS mode' }).getByRole('button', { name: 'Real IP' }).click();
  await panel.getByRole('combobox', { name: 'Remote DNS' }).waitFor();
  await panel.getByRole('group', { name: 'DNS mode' }).getByRole('button', { name: 'Fake-IP' }).click();

  // Invalid values are reported without any question and nothing is sent.
  await page.locator('#proxy-port').fill('70000');
  await save.click();
  await panel.getByRole('alert').filter({ hasText: 'Proxy port must be an integer from 1024 to 65535' }).waitFor();
  await page.locator('#proxy-port').fill('3080');
  await page.locator('#tun-exclude').fill('10.0.0.0/8, fd00::/8\n10.0.0.0/33');
  await save.click();
  await panel.getByRole('alert').filter({ hasText: 'Bypass addresses must be IP networks' }).waitFor();
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  assert.equal((await calls(page, 'save_network_settings')).length, 0);

  await page.locator('#tun-exclude').fill('10.0.0.0/8, fd00::/8 10.0.0.0/8');
  await panel.getByRole('switch', { name: 'Allow LAN connections' }).click();
  await panel.getByRole('switch', { name: 'Resolve IPv6 addresses' }).click();
  await page.screenshot({ path: join(outDir, 'settings-network-tun-edited.png'), fullPage: true });
  await save.click();
  await ask.waitFor();
  const lines = await ask.locator('li').allInnerTexts();
  assert.deepEqual(lines, [
    'Proxy port: 3080',
    'Devices on your local network will be able to reach the proxy port.',
    'Traffic may briefly bypass the proxy while the route changes.',
  ]);
  await page.screenshot({ path: join(outDir, 'settings-network-confirm.png') });
  await ask.getByRole('button', { name: 'Save network settings' }).click();
  await panel.getByText('127.0.0.1:3080').waitFor();
  const [sent] = await calls(page, 'save_network_settings');
  assert.deepEqual(sent.args.settings, {
    proxyPort: 3080,
    allowLan: true,
    tun: { stack: 'corvelay-tun', mtu: 1500, strictRoute: true, ipv6: true, autoRedirect: false, routeExclude: ['10.0.0.0/8', 'fd00::/8'], killSwitch: false, dnsMode: 'fakeip', dnsRemote: 'cloudflare', dnsDomestic: 'local', ipv6Chosen: true },
  });
  assert.equal(await page.locator('#tun-exclude').inputValue(), '10.0.0.0/8\nfd00::/8');
  assert.equal(await save.isDisabled(), true);
  await panel.getByText('LAN devices use this computer’s address and the proxy port').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('while connected every network control is locked and the note says why', { skip }, async () => {
  const { page, errors } = await open({ state: { phase: 'CONNECTED', mode: 'tun' } });
  await category(page, 'Network').click();
  const panel = page.locator('[data-category="network"]');
  await panel.getByText('Disconnect to change the network settings').waitFor();
  for (const control of [page.locator('#proxy-port'), page.locator('#tun-mtu'), page.locator('#tun-exclude'), panel.getByRole('switch', { name: 'Kill switch' }), panel.getByRole('button', { name: 'Save network settings' })]) {
    assert.equal(await control.isDisabled(), true);
  }
  await page.screenshot({ path: join(outDir, 'settings-network-connected.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('an update for a system installation asks before the download; declined, dismissed and granted each end as the native side says', { skip }, async () => {
  const { page, errors } = await open({ update: { offer: { version: '9.9.0', notes: 'Fixes' }, prefix: '/usr', writable: false, prompt: 'dismiss' } });
  await category(page, 'Updates').click();
  const card = page.locator('.update-card');
  const status = card.locator('.status');
  const ask = page.getByRole('alertdialog');
  const attempt = async (answer) => {
    await card.getByRole('button', { name: 'Install update' }).click();
    await ask.getByRole('button', { name: 'Install update' }).click();
    await page.waitForFunction(() => document.querySelector('dialog[open] h2')?.textContent === 'Install as administrator');
    assert.equal(await ask.locator('#confirmation-body').innerText(),
      'Zorvantel is installed for all users in /usr, which your user cannot change. Install this update as an administrator? The system will ask for an administrator\'s password.');
    await ask.getByRole('button', { name: answer }).click();
  };
  const downloads = () => calls(page, 'plugin:updater|download').then((c) => c.map((x) => x.args.elevated));
  await card.getByRole('button', { name: 'Check for updates' }).click();
  await card.getByText('Version 9.9.0 is available').waitFor();

  await attempt('Cancel');
  await status.getByText('Your user cannot change the installation in /usr. Install this update with the system\'s package manager, or as an administrator.').waitFor();
  assert.deepEqual(await downloads(), [false]);
  assert.equal((await calls(page, 'plugin:updater|install')).length, 0);
  assert.equal((await calls(page, 'disconnect')).length, 0);

  await attempt('Install as administrator');
  await status.getByText('The administrator\'s authorisation was not given, so the update was not installed. The installation is unchanged.').waitFor();
  assert.deepEqual(await downloads(), [false, false, true]);
  assert.deepEqual((await calls(page, 'plugin:updater|install')).map((c) => c.args.elevated), [true]);
  await page.screenshot({ path: join(outDir, 'settings-update-prompt-dismissed.png') });

  await page.evaluate(() => (window.__fakeUpdate.prompt = 'grant'));
  await attempt('Install as administrator');
  await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === 'plugin:process|restart'));
  assert.equal(await page.evaluate(() => window.__fakeUpdate.installed), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('launch at login asks, flips and reads back; the log folder opens', { skip }, async () => {
  const { page, errors } = await open();
  const toggle = page.getByRole('switch', { name: 'Launch at login' });
  await page.waitForFunction(() => !document.querySelector('[role=switch][aria-label="Launch at login"]').disabled);
  await toggle.click();
  const ask = page.getByRole('alertdialog');
  await ask.waitFor();
  assert.match(await ask.innerText(), /Start Zorvantel automatically when you log in\?/);
  await ask.getByRole('button', { name: 'Continue' }).click();
  await page.waitForFunction(() => document.querySelector('[role=switch][aria-label="Launch at login"]').getAttribute('aria-checked') === 'true');
  await page.getByRole('button', { name: 'Open log folder' }).click();
  const cmds = (await page.evaluate(() => window.__fakeCalls.map((c) => c.cmd)));
  assert.ok(cmds.includes('plugin:autostart|enable') && cmds.includes('open_log_directory'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('without a log directory the Logs card is absent, and leaving the page starts again at General', { skip }, async () => {
  const { page, errors } = await open({ logDirectory: '' });
  assert.equal(await page.getByRole('heading', { name: 'Logs', exact: true }).count(), 0);
  await category(page, 'About').click();
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Overview' }).click();
  await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Settings' }).click();
  await page.locator('[data-category="general"]').waitFor({ state: 'visible' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('help: opened from About, searched, filtered by topic, and back to settings', { skip }, async () => {
  const { page, errors } = await open();
  await category(page, 'About').click();
  await page.getByRole('button', { name: 'View help' }).click();
  await page.getByRole('heading', { level: 1, name: 'Help' }).waitFor();
  // The sidebar keeps Settings highlighted while help is open.
  assert.match(await page.getByRole('navigation', { name: 'Zorvantel' }).getByRole('button', { name: 'Settings' }).getAttribute('class'), /\bon\b/);
  assert.equal(await page.locator('details.article').count(), 12);
  assert.equal(await page.locator('.help-page .count').innerText(), '12 articles');
  await page.screenshot({ path: join(outDir, 'help.png') });

  const search = page.getByRole('searchbox', { name: 'Search help' });
  await search.fill('  UDP ');
  await page.waitForFunction(() => document.querySelectorAll('details.article').length === 1);
  assert.equal(await page.locator('.help-page .count').innerText(), '1 article');
  await page.locator('details.article summary').click();
  assert.equal(await page.locator('details.article .body p').count(), 2);
  await page.screenshot({ path: join(outDir, 'help-search.png') });

  await search.fill('');
  await page.getByRole('navigation', { name: 'Topics' }).getByRole('button', { name: 'Subscriptions & nodes' }).click();
  assert.deepEqual(await page.locator('details.article summary').allInnerTexts(), [
    'How do I get connected?',
    'Why does refresh fail or usage remain unknown?',
    'How do tests and automatic selection work?',
  ]);
  await search.fill('no such words');
  await page.getByText('No matching articles').waitFor();
  assert.equal(await page.locator('.help-page .count').innerText(), '0 articles');

  await page.getByRole('button', { name: 'Back to settings' }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('help in Japanese shows the Chinese articles under Japanese labels', { skip }, async () => {
  const { page, errors } = await open({}, 'dark');
  await page.getByRole('combobox', { name: 'Interface language' }).click();
  await page.getByRole('option', { name: '日本語' }).click();
  await page.locator('.settings-page .categories button').last().click();
  await page.locator('.help-button').click();
  await page.locator('.help-page').waitFor();
  assert.equal(await page.locator('details.article').count(), 12);
  assert.equal(await page.locator('details.article summary').first().innerText(), 'WebRTC 检测显示本地 IP 怎么办？');
  const topics = await page.locator('.help-page nav button').allInnerTexts();
  assert.deepEqual(topics.slice(1), ['连接与 TUN', '设置与隐私', '订阅与节点']);
  assert.notEqual(topics[0], 'All');
  await page.locator('.help-page input[type=search]').fill('gnome');
  await page.waitForFunction(() => document.querySelectorAll('details.article').length === 1);
  await page.screenshot({ path: join(outDir, 'help-ja-dark.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('help: a language change while a search is typed clears it and returns to all topics', { skip }, async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => localStorage.clear());
  await page.goto(`${browser.base}/gallery/index.html?page=help&theme=light`);
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  const search = page.getByRole('searchbox', { name: 'Search help' });
  await page.getByRole('navigation', { name: 'Topics' }).getByRole('button', { name: 'Settings & privacy' }).click();
  await search.fill('ports');
  await page.waitForFunction(() => document.querySelectorAll('details.article').length === 1);
  await page.getByRole('group', { name: 'Harness locale' }).getByRole('button', { name: 'ja' }).click();
  await page.waitForFunction(() => document.querySelectorAll('details.article').length === 12);
  const jaSearch = page.locator('.help-page input[type=search]');
  assert.equal(await jaSearch.inputValue(), '');
  assert.equal(await page.locator('.help-page nav button[aria-pressed="true"]').count(), 1);
  assert.equal(await page.locator('.help-page nav button').first().getAttribute('aria-pressed'), 'true');
  await page.locator('.help-page .back').click();
  assert.equal(await page.locator('output[aria-label="Back presses"]').innerText(), '1');
  assert.deepEqual(errors, []);
  await page.close();
});
