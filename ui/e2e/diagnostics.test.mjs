// The nodes, connections and network pages in Chromium against the fake shell, in both themes
// (screenshots in test-output/): a latency test with one failing node, the chain dialog, the speed
// test with its gauge, the quality check and its report, the security checks and the repair
// dialog, the connection list with details and the policy popover, and the rules tab with the
// custom rule sets and the profile rule editor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { outDir, skip, startBrowser } from './browser.mjs';

let browser;

before(async () => {
  if (skip) return;
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
});

async function open(page, theme) {
  const tab = await browser.context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.addInitScript(() => localStorage.clear());
  await tab.goto(`${browser.base}/gallery/index.html?page=${page}&theme=${theme}`);
  await tab.waitForFunction(() => document.body.dataset.ready === '1');
  return { tab, errors };
}

const shot = (tab, name) => tab.screenshot({ path: join(outDir, `${name}.png`) });

test('the nodes page tests latency, shows the failure, and edits a chain', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { tab, errors } = await open('nodes', theme);
    const list = tab.getByRole('radiogroup', { name: 'Available nodes' });
    await list.waitFor();
    assert.equal(await tab.getByRole('radio').count(), 7);
    await tab.getByRole('button', { name: 'Test all' }).click();
    // While it runs the button stops it and a progress bar shows.
    await tab.getByRole('progressbar', { name: 'Node test progress' }).waitFor();
    await tab.getByText(/4 \/ 5 passed/).waitFor();
    const pill = (name) => tab.getByRole('radio', { name: new RegExp(name) }).locator('..').locator('.pill-button');
    assert.equal(await pill('Tokyo JP 02').textContent(), '126 ms');
    assert.match(await pill('Frankfurt DE 05').textContent(), /Timeout \/ failed/);
    assert.match(await pill('Frankfurt DE 05').getAttribute('title'), /could not|timed|Timeout|probe/i);
    assert.equal(await tab.getByRole('radio', { name: /London UK 06/ }).isDisabled(), true);
    await shot(tab, `nodes-${theme}`);

    // A search narrows the list, hides the automatic entry and tests only the matches.
    await tab.getByRole('searchbox', { name: 'Search nodes' }).fill('jp');
    assert.equal(await tab.getByRole('radio').count(), 1);
    await tab.getByRole('button', { name: 'Test matches' }).waitFor();
    await tab.getByRole('searchbox', { name: 'Search nodes' }).fill('');

    await tab.getByRole('button', { name: 'Proxy chain' }).click();
    const dialog = tab.getByRole('dialog', { name: 'Proxy chain' });
    await dialog.waitFor();
    // The first saved chain is loaded while no chain is applied.
    assert.equal(await dialog.getByLabel('Chain name').inputValue(), 'Asia relay');
    assert.deepEqual(await dialog.locator('.role').allTextContents(), ['Entry', 'Exit']);
    await dialog.getByRole('button', { name: 'Test chain' }).click();
    await dialog.locator('.flow .pill').filter({ hasText: '48 ms' }).waitFor();
    await shot(tab, `nodes-chain-${theme}`);
    assert.deepEqual(errors, []);
    await tab.close();
  }
});

test('the speed test shows the intro with the data use, then the live gauge and results', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { tab, errors } = await open('network', theme);
    await tab.getByRole('button', { name: 'Network security', exact: true }).click();
    await tab.getByRole('button', { name: 'Speed test' }).click();
    const dialog = tab.getByRole('dialog', { name: 'Speed test' });
    await dialog.waitFor();
    assert.match(await dialog.locator('table').textContent(), /100 Mbps\s*250 MB/);
    await shot(tab, `speed-intro-${theme}`);
    await dialog.getByRole('button', { name: 'Start' }).click();
    await dialog.getByText('Testing download…').waitFor();
    await tab.waitForFunction(() => Number(document.querySelector('svg.gauge')?.getAttribute('aria-label')?.split(' ')[0]) > 0);
    await shot(tab, `speed-live-${theme}`);
    await dialog.getByRole('button', { name: 'Test again' }).waitFor();
    const figures = await dialog.locator('.figure strong').allTextContents();
    assert.deepEqual(figures, ['48', '187', '41.26']);
    // The gauge rests on the download figure.
    assert.equal(await dialog.locator('svg.gauge').getAttribute('aria-label'), '187 Mbps');
    await shot(tab, `speed-done-${theme}`);
    assert.deepEqual(errors, []);
    await tab.close();
  }
});

test('the network page runs the quality check and the security checks', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { tab, errors } = await open('network', theme);
    await tab.getByRole('button', { name: 'Start test' }).click();
    await tab.getByText(/Checked at/).first().waitFor();
    await tab.locator('.metric.big strong').filter({ hasText: /^\d+/ }).waitFor();
    await tab.getByRole('region', { name: 'Unlock check' }).getByRole('button', { name: 'Run check' }).click();
    await tab.locator('.service .chip.status-available').first().waitFor();
    await shot(tab, `network-quality-${theme}`);
    const exported = tab.waitForFunction(() => window.fakeShell.calls.some((c) => c.command === 'save_quality_report'));
    await tab.getByRole('button', { name: 'Export report' }).click();
    await exported;
    await tab.getByText('Report saved').waitFor();

    await tab.getByRole('button', { name: 'Network security', exact: true }).click();
    await tab.getByRole('button', { name: 'Check again' }).waitFor();
    assert.match(await tab.locator('.items').textContent(), /203\.0\.113\.77/);
    await shot(tab, `network-security-${theme}`);
    await tab.getByRole('button', { name: 'Repair', exact: true }).click();
    const repair = tab.getByRole('dialog', { name: 'Network repair' });
    await repair.getByText('Problem', { exact: true }).waitFor();
    await shot(tab, `network-repair-${theme}`);
    assert.deepEqual(errors, []);
    await tab.close();
  }
});

test('the export hands the native side a PNG', { skip }, async () => {
  const { tab } = await open('network', 'light');
  await tab.getByRole('button', { name: 'Start test' }).click();
  await tab.locator('.metric.big strong').filter({ hasText: /^\d+/ }).waitFor();
  await tab.getByRole('button', { name: 'Export report' }).click();
  await tab.getByText('Report saved').waitFor();
  const bytes = await tab.evaluate(() => window.fakeShell.calls.find((c) => c.command === 'save_quality_report').args.png);
  assert.deepEqual(bytes.slice(0, 8), [137, 80, 78, 71, 13, 10, 26, 10]);
  const { writeFile } = await import('node:fs/promises');
  await writeFile(join(outDir, 'quality-report.png'), Buffer.from(bytes));
  await tab.close();
});

// Every text a user may type searches as typed: the characters a regular expression gives a
// meaning to, and "-" above all, are plain characters here.
const TYPED = ['node-1', 'a+b', '[x]', '(', '\\', '日本'];
const TYPED_HOSTS = ['node-1.example', 'a+b.example', '[x].example', 'f(x).example', 'back\\slash.example', '日本.example', 'node1.example', 'aab.example', 'x.example'];

test('the connections page searches any typed text as typed', { skip }, async () => {
  const tab = await browser.context.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.addInitScript((hosts) => {
    localStorage.clear();
    window.__extraHosts = hosts;
  }, TYPED_HOSTS);
  await tab.goto(`${browser.base}/gallery/index.html?page=connections&theme=light`);
  await tab.waitForFunction(() => document.body.dataset.ready === '1');
  await tab.getByRole('button', { name: 'Conns', exact: true }).click();
  const conns = tab.getByRole('table', { name: 'Conns' });
  await conns.getByText('node-1.example:443').waitFor();
  const search = tab.getByRole('searchbox');
  for (const typed of TYPED) {
    await search.fill(typed);
    const want = TYPED_HOSTS.filter((h) => h.includes(typed)).map((h) => `${h}:443`);
    await tab.waitForFunction((n) => document.querySelectorAll('.connections-page tbody tr').length === n, want.length);
    const hosts = await conns.locator('tbody tr').evaluateAll((rows, want) => rows.map((r) => want.find((h) => r.textContent.includes(h)) ?? r.textContent), want);
    assert.deepEqual(hosts, want, typed);
    assert.equal(await tab.getByText('Invalid regular expression').count(), 0, typed);
  }
  await shot(tab, 'connections-search-typed');
  assert.deepEqual(errors, []);
  await tab.close();
});

test('the connections page lists applications and connections, details, policies and rules', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { tab, errors } = await open('connections', theme);
    const apps = tab.getByRole('table', { name: 'Application list' });
    await apps.getByText('firefox').waitFor();
    // curl moves most data per second, the unknown application has no policy, git is configured and idle.
    const names = await apps.locator('.app-name').allTextContents();
    assert.deepEqual(names, ['curl', 'firefox', 'Unknown app', 'git']);
    await shot(tab, `connections-apps-${theme}`);

    await apps.locator('tr', { hasText: 'curl' }).getByRole('button').click();
    const popover = tab.getByRole('dialog', { name: 'Network policy' });
    await popover.getByText('Direct', { exact: true }).click();
    await popover.getByRole('button', { name: 'Save policy' }).click();
    await popover.getByText('Saved successfully').waitFor();
    await shot(tab, `connections-policy-${theme}`);
    const set = await tab.evaluate(() => window.fakeShell.calls.filter((c) => c.command === 'set_application_policy').map((c) => c.args));
    assert.deepEqual(set, [{ app: 'curl', policy: 'direct' }]);
    await tab.keyboard.press('Escape');
    await tab.mouse.click(5, 5);

    await apps.locator('tr', { hasText: 'firefox' }).locator('.app-name').click();
    const conns = tab.getByRole('table', { name: 'Conns' });
    assert.equal(await conns.locator('tbody tr').count(), 2);
    await conns.getByText('www.wikipedia.org:443').click();
    const details = tab.getByRole('dialog', { name: 'Connection details' });
    await details.getByText('/usr/lib/firefox/firefox', { exact: true }).waitFor();
    await shot(tab, `connections-details-${theme}`);
    await details.getByRole('button', { name: 'Close connection' }).click();
    await details.waitFor({ state: 'hidden' });
    const closed = await tab.evaluate(() => window.fakeShell.calls.filter((c) => c.command === 'close_connections').map((c) => c.args));
    assert.deepEqual(closed, [{ session: 3, id: '0b6e9a40-0000-4000-8000-000000000001' }]);

    await tab.getByRole('button', { name: 'Rules', exact: true }).click();
    await tab.getByText('DOMAIN-SUFFIX').first().waitFor();
    assert.match(await tab.locator('.rules-panel').textContent(), /PROCESS-REGEX[\s\S]*FINAL/);
    await shot(tab, `connections-rules-${theme}`);

    // The user's rule sets, opened from the tab: each with its mode, target and size; only the remote
    // ones can be updated, and only the one whose group is gone asks for a target.
    await tab.getByRole('button', { name: 'User rule sets', exact: true }).click();
    const sets = tab.getByRole('dialog', { name: 'User rule sets' });
    await sets.waitFor();
    const items = sets.locator('li');
    assert.deepEqual(await items.locator('strong').allTextContents(), ['Ad hosts', 'Work network', 'Streaming']);
    const item = async (n) => (await items.nth(n).textContent()).replace(/\s+/g, ' ');
    assert.match(await item(0), /https:\/\/rules\.example\.com\/ads\.txt Route → reject · 18\.0 KiB/);
    assert.match(await item(1), /work-hosts\.yaml Route → direct · 2\.1 KiB/);
    assert.deepEqual(await items.filter({ hasText: 'Update now' }).locator('strong').allTextContents(), ['Ad hosts', 'Streaming']);
    assert.deepEqual(await items.filter({ hasText: 'Choose a target' }).locator('strong').allTextContents(), ['Streaming']);
    await shot(tab, `connections-custom-rules-${theme}`);
    await sets.getByRole('button', { name: 'Close' }).click();
    await sets.waitFor({ state: 'hidden' });

    // The subscription's own rules: only those with one matcher and one value are listed; a filter
    // narrows the list but not the count.
    await tab.getByRole('button', { name: 'Edit rules', exact: true }).click();
    const editor = tab.getByRole('dialog', { name: 'Edit rules' });
    await editor.waitFor();
    const listed = async () =>
      editor.locator('.rule').evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('.code, .value, .policy')].map((e) => e.textContent)));
    assert.deepEqual(await listed(), [
      ['DOMAIN-SUFFIX', 'corp.example', 'DIRECT'],
      ['PROCESS-NAME', 'telegram', 'PROXY'],
      ['DOMAIN-KEYWORD', 'adservice', 'REJECT'],
    ]);
    assert.equal(await editor.locator('.count').textContent(), '3 rules');
    await shot(tab, `connections-profile-rules-${theme}`);
    await editor.getByLabel('Filter').fill('tele');
    assert.deepEqual(await listed(), [['PROCESS-NAME', 'telegram', 'PROXY']]);
    assert.equal(await editor.locator('.count').textContent(), '3 rules');
    assert.deepEqual(errors, []);
    await tab.close();
  }
});
