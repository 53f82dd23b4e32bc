// Browser tests of the built interface in Debian's Chromium: the component gallery in both
// themes (screenshots land in test-output/ for a person to look at), keyboard behaviour of the
// base components, and that text from outside is never interpreted as markup.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { outDir, skip, startBrowser } from './browser.mjs';

let browser;
let base;
let context;

before(async () => {
  if (skip) return;
  browser = await startBrowser();
  ({ base, context } = browser);
});

after(async () => {
  await browser?.close();
});

async function gallery(query = '', options = {}) {
  const page = await context.newPage();
  if (options.reducedMotion) await page.emulateMedia({ reducedMotion: options.reducedMotion });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${base}/gallery/index.html${query}`);
  await page.getByRole('heading', { name: 'Base components' }).waitFor();
  return { page, errors };
}

test('gallery renders in light and dark with only the tokens changing', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await gallery(`?theme=${theme}`);
    assert.equal(await page.locator('html').getAttribute('data-theme'), theme);
    const colours = await page.evaluate(() => {
      const s = getComputedStyle(document.body);
      const card = getComputedStyle(document.querySelector('.card'));
      return { body: s.backgroundColor, text: s.color, card: card.backgroundColor, scheme: getComputedStyle(document.documentElement).colorScheme };
    });
    const want = theme === 'light'
      ? { body: 'rgb(244, 246, 250)', text: 'rgb(32, 38, 48)', card: 'rgb(255, 255, 255)', scheme: 'light' }
      : { body: 'rgb(32, 40, 52)', text: 'rgb(233, 237, 245)', card: 'rgb(20, 24, 32)', scheme: 'dark' };
    assert.deepEqual(colours, want);
    // Progress fills: 40 %, over the maximum (full), the alarm bar at 90 %, and max 0 (empty).
    const fills = await page.locator('[role=progressbar]').evaluateAll((bars) =>
      bars.map((b) => Math.round((b.firstElementChild.getBoundingClientRect().width / b.getBoundingClientRect().width) * 100)),
    );
    assert.deepEqual(fills, [40, 100, 90, 0]);
    await page.screenshot({ path: join(outDir, `gallery-${theme}.png`), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('dialogs, notices and menus in the dark theme', { skip }, async () => {
  const { page } = await gallery('?theme=dark');
  await page.getByTestId('open-dialog').click();
  const dialog = page.getByRole('dialog', { name: 'Add subscription' });
  await dialog.waitFor();
  const width = await dialog.evaluate((d) => d.getBoundingClientRect().width);
  assert.equal(Math.round(width), 460);
  await page.screenshot({ path: join(outDir, 'dialog-dark.png') });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });

  await page.getByTestId('ask').click();
  const confirm = page.getByRole('alertdialog', { name: 'Change proxy handling?' });
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /Proxy port 2080 is already in use/);
  await page.screenshot({ path: join(outDir, 'confirmation-dark.png') });
  await page.keyboard.press('Escape');
  await confirm.waitFor({ state: 'hidden' });
  assert.equal(await page.getByTestId('answer').textContent(), 'false');
  await page.getByTestId('ask').click();
  await confirm.getByRole('button', { name: 'Continue' }).click();
  assert.equal(await page.getByTestId('answer').textContent(), 'true');

  await page.getByTestId('notify-success').click();
  await page.getByRole('status').filter({ hasText: 'Proxy connected' }).waitFor();
  // Opening scrolls nothing: bring the trigger into view first, since any scroll closes the list.
  const order = page.getByRole('combobox', { name: 'Node order' });
  await order.scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await order.click();
  await page.getByRole('listbox', { name: 'Node order' }).waitFor();
  await page.screenshot({ path: join(outDir, 'overlays-dark.png') });
  await page.close();
});

test('text from outside is shown as text, never as markup', { skip }, async () => {
  const { page } = await gallery('?theme=light');
  const hostile = '<img src=x onerror="document.body.dataset.pwned=1">Tokyo 01';
  await page.getByText(hostile, { exact: true }).first().waitFor();
  await page.getByTestId('notify-error').click();
  const alert = page.getByRole('alert').filter({ hasText: 'The proxy core could not be started' });
  await alert.waitFor();
  assert.ok((await alert.textContent()).includes(hostile));
  await page.waitForTimeout(200);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => document.body.dataset.pwned), undefined);
  await page.screenshot({ path: join(outDir, 'notice-light.png') });
  await page.close();
});

test('keyboard use of the selector, menu and virtual list', { skip }, async () => {
  const { page } = await gallery('?theme=light');
  // The middle option is disabled: the arrows skip it and wrap around.
  const system = page.getByRole('button', { name: 'System proxy', exact: true });
  await system.focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getByRole('button', { name: 'TUN mode', exact: true }).getAttribute('aria-pressed'), 'true');
  await page.keyboard.press('ArrowRight');
  assert.equal(await system.getAttribute('aria-pressed'), 'true');

  // Choosing a language by keyboard relabels the page and the document language.
  const language = page.getByRole('combobox', { name: 'Language' });
  await language.focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.getByRole('combobox', { name: 'Язык' }).waitFor();
  assert.equal(await page.locator('html').getAttribute('lang'), 'ru');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'combobox');

  // Only rows near the visible part exist; End reaches the last item, scrolling it into view.
  const list = page.getByRole('group', { name: 'Доступные узлы' });
  const rendered = await list.locator('[data-index]').count();
  assert.ok(rendered > 0 && rendered < 60, `rendered ${rendered} cells`);
  await list.locator('[data-index="0"]').focus();
  await page.keyboard.press('End');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-index') === '999');
  await page.keyboard.press('ArrowUp');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-index') === '997');
  await page.close();
});

test('reduced motion stops transitions and the spinner', { skip }, async () => {
  for (const [motion, want] of [['no-preference', 'spin'], ['reduce', 'none']]) {
    const { page } = await gallery('?theme=light', { reducedMotion: motion });
    const style = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.spinner'));
      const b = getComputedStyle(document.querySelector('.base-button'));
      return { animation: s.animationName, transition: b.transitionDuration };
    });
    assert.equal(style.animation, want);
    if (motion === 'reduce') assert.match(style.transition, /^0s/);
    await page.close();
  }
});

test('the built application starts against a fake shell and follows the desktop colour scheme', { skip }, async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.addInitScript(() => {
    // The gallery pages share this origin and leave a theme choice behind.
    localStorage.clear();
    const noop = async () => {};
    window.__VESMARK_IPC__ = {
      invoke: async () => null,
      listen: async () => () => {},
      notificationPermissionGranted: async () => false,
      window: new Proxy({}, { get: () => noop }),
    };
  });
  await page.goto(`${base}/app/index.html`);
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(await page.locator('html').getAttribute('lang'), 'en');
  const prevented = await page.evaluate(() => !document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
  assert.equal(prevented, true);
  assert.deepEqual(errors, []);
  await page.close();
});
