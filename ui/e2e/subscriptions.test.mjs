// The subscriptions page in Chromium against the fake shell: the cards in both themes
// (screenshots in test-output/), the add dialog locked while an import runs, the context menu
// kept inside the window, the nodes dialog, Tab in the code editor, and names shown as text.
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

async function open(theme) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => localStorage.clear());
  await page.goto(`${browser.base}/gallery/index.html?page=subscriptions&theme=${theme}`);
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  await page.getByRole('heading', { name: 'My subscriptions' }).waitFor();
  return { page, errors };
}

test('the subscriptions page shows the cards with usage, expiry and the active one', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await open(theme);
    const cards = page.locator('article.card');
    assert.equal(await cards.count(), 3);
    const active = page.getByRole('article', { name: /Work — Hong Kong & Tokyo/ });
    assert.match(await active.getAttribute('aria-label'), /in use/);
    assert.match(await active.textContent(), /60\.0 GB \/ 200\.0 GB/);
    const old = page.getByRole('article', { name: 'Old plan' });
    assert.match(await old.textContent(), /Expired/);
    const bar = old.locator('[role=progressbar]');
    assert.equal(await bar.getAttribute('aria-valuenow'), '100');
    const local = page.getByRole('article', { name: 'Home file' });
    assert.match(await local.textContent(), /Not provided/);
    await page.screenshot({ path: join(outDir, `subscriptions-${theme}.png`), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('the add dialog cannot be closed while an import runs', { skip }, async () => {
  const { page } = await open('light');
  await page.evaluate(() => {
    // Hold the download until the test lets it go.
    const shell = window.fakeShell;
    window.releaseDownload = null;
    shell.on('fetch_subscription_details', () => new Promise((resolve) => {
      window.releaseDownload = () => resolve({ raw: 'trojan://p@127.0.0.1:1#New%2001\n', userinfo: null });
    }));
  });
  await page.getByRole('button', { name: 'Add subscription' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add subscription' });
  await dialog.waitFor();
  await dialog.getByLabel('Subscription name').fill('Fresh');
  await dialog.getByLabel('Subscription URL').fill('https://sub.example.com/new');
  await dialog.getByRole('button', { name: /Import and use/ }).click();
  await page.waitForFunction(() => typeof window.releaseDownload === 'function');
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await dialog.isVisible(), true);
  await page.screenshot({ path: join(outDir, 'subscriptions-importing.png') });
  await page.evaluate(() => window.releaseDownload());
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await page.locator('article.card').count(), 4);
  assert.match(await page.getByRole('article', { name: /Fresh/ }).getAttribute('aria-label'), /in use/);
  await page.close();
});

test('the context menu stays inside the window, and the nodes dialog deletes by tag', { skip }, async () => {
  const { page } = await open('light');
  const card = page.getByRole('article', { name: /Work — Hong Kong & Tokyo/ });
  await card.dispatchEvent('contextmenu', { clientX: 1090, clientY: 890, bubbles: true, cancelable: true });
  const menu = page.getByRole('menu');
  await menu.waitFor();
  const box = await menu.boundingBox();
  assert.ok(box.x >= 8 && box.x + box.width <= 1100 - 8, `x ${box.x} w ${box.width}`);
  assert.ok(box.y >= 8 && box.y + box.height <= 900 - 8, `y ${box.y} h ${box.height}`);
  await page.screenshot({ path: join(outDir, 'subscriptions-menu.png') });
  await menu.getByRole('menuitem', { name: 'Nodes', exact: true }).click();
  const nodes = page.getByRole('dialog', { name: 'Nodes' });
  await nodes.waitFor();
  assert.equal(await nodes.getByRole('listitem').count(), 3);
  // The hostile node name is shown as text and nothing runs.
  await nodes.getByText('<img src=x onerror="document.body.dataset.pwned=1">Tokyo', { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => document.body.dataset.pwned), undefined);
  await nodes.getByRole('listitem').filter({ hasText: 'HK 02' }).getByRole('button').click();
  assert.equal(await nodes.getByRole('listitem').count(), 2);
  await page.screenshot({ path: join(outDir, 'subscriptions-nodes.png') });
  await nodes.getByRole('button', { name: 'Save' }).click();
  await nodes.waitFor({ state: 'hidden' });
  const saved = await page.evaluate(() =>
    JSON.parse(window.fakeShell.calls.filter((c) => c.command === 'save_subscriptions').at(-1).args.data),
  );
  assert.deepEqual(
    JSON.parse(saved[0].raw).outbounds.map((o) => o.tag),
    ['HK 01', '<img src=x onerror="document.body.dataset.pwned=1">Tokyo', 'direct', 'select'],
  );
  await page.close();
});

test('Tab in the source editor inserts two spaces in place of the selection', { skip }, async () => {
  const { page } = await open('dark');
  const card = page.getByRole('article', { name: /Work — Hong Kong & Tokyo/ });
  await card.dispatchEvent('contextmenu', { clientX: 200, clientY: 200, bubbles: true, cancelable: true });
  await page.getByRole('menuitem', { name: 'Edit subscription' }).click();
  const area = page.getByRole('textbox', { name: /^Edit Work/ });
  await area.waitFor();
  await area.evaluate((el) => {
    el.setSelectionRange(0, 6);
    el.focus();
  });
  await page.keyboard.press('Tab');
  const { value, caret, focused } = await area.evaluate((el) => ({
    value: el.value,
    caret: el.selectionStart,
    focused: document.activeElement === el,
  }));
  assert.ok(value.startsWith('  ://x#HK'), value);
  assert.equal(caret, 2);
  assert.equal(focused, true);
  await page.screenshot({ path: join(outDir, 'subscriptions-editor-dark.png') });
  await page.close();
});
