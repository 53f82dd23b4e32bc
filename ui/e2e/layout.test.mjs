// Legibility of the built application in Chromium against the fake shell, measured from computed
// styles and boxes: text contrast of the disabled Connect button and the segmented controls in both
// themes, the sidebar labels in the languages with the longest texts, and a notice that must leave
// the header's status chip and window buttons uncovered. Screenshots land in test-output/.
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

async function open({ theme = 'light', locale = 'en', width = 1100 } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setViewportSize({ width, height: 760 });
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript((l) => {
    localStorage.clear();
    localStorage.setItem('vesmark.i18n', JSON.stringify({ locale: l }));
  }, locale);
  await page.addInitScript(installFakeShell, { settings: { 'vesmark.prefs.migrated': true } });
  await page.goto(`${browser.base}/app/index.html`);
  await page.waitForFunction(() => window.__fakeCalls?.some((c) => c.cmd === 'window.show'));
  await page.locator('.home-page .hint').waitFor();
  return { page, errors };
}

// The contrast ratio of an element's text against what lies behind it, as rendered: backgrounds
// composited from the page down, and the element's own opacity applied to both text and background.
function contrastOf(el) {
  const rgba = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) throw new Error(`colour not understood: ${text}`);
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, below) => top.slice(0, 3).map((v, i) => v * top[3] + below[i] * (1 - top[3]));
  const chain = [];
  for (let e = el.parentElement; e; e = e.parentElement) chain.unshift(e);
  let behind = [255, 255, 255];
  for (const e of chain) behind = over(rgba(getComputedStyle(e).backgroundColor), behind);
  const style = getComputedStyle(el);
  const own = over(rgba(style.backgroundColor), behind);
  const text = over(rgba(style.color), own);
  const o = Number(style.opacity);
  const fade = (c) => c.map((v, i) => v * o + behind[i] * (1 - o));
  const lum = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(fade(text)), lum(fade(own))].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

test('the disabled Connect button and every segment read at 4.5:1 or better, light and dark', { skip }, async () => {
  for (const theme of ['light', 'dark']) {
    const { page, errors } = await open({ theme });
    const connect = page.getByRole('button', { name: 'Connect', exact: true });
    assert.equal(await connect.isDisabled(), true, 'no subscription: Connect is disabled');
    const ratio = await connect.evaluate(contrastOf);
    assert.ok(ratio >= 4.5, `${theme}: disabled Connect ${ratio.toFixed(2)}:1`);
    const segments = page.locator('.home-page .segment');
    assert.ok((await segments.count()) >= 8);
    for (const segment of await segments.all()) {
      const r = await segment.evaluate(contrastOf);
      const label = `${theme}: segment "${await segment.innerText()}" (pressed ${await segment.getAttribute('aria-pressed')})`;
      assert.ok(r >= 4.5, `${label} ${r.toFixed(2)}:1`);
    }
    await page.screenshot({ path: join(outDir, `home-contrast-${theme}.png`) });
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('sidebar labels share one size, fit their row and stay legible in every language', { skip }, async () => {
  for (const locale of ['en', 'de', 'fr', 'ru', 'ja', 'ko', 'zh-CN']) {
    const { page, errors } = await open({ locale });
    await page.waitForFunction(() => document.fonts.status === 'loaded');
    // The fit runs on the next frame after the texts change.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const labels = await page.locator('nav[aria-label="Zorvantel"] .nav-label').evaluateAll((els) =>
      els.map((e) => ({
        text: e.textContent,
        size: parseFloat(getComputedStyle(e).fontSize),
        wide: e.scrollWidth > e.clientWidth,
        tall: e.scrollHeight > e.clientHeight,
      })),
    );
    assert.equal(labels.length, 8);
    assert.equal(new Set(labels.map((l) => l.size)).size, 1, `${locale}: ${JSON.stringify(labels)}`);
    assert.ok(labels[0].size >= 12, `${locale}: labels at ${labels[0].size}px`);
    assert.deepEqual(labels.filter((l) => l.wide || l.tall), [], locale);
    if (locale === 'de') await page.screenshot({ path: join(outDir, 'sidebar-de.png') });
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('the German home page shows the whole "no node" text', { skip }, async () => {
  const { page, errors } = await open({ locale: 'de', theme: 'dark' });
  const name = page.locator('.home-page .node-name');
  assert.equal(await name.innerText(), 'Kein Knoten ausgewählt');
  assert.equal(await name.evaluate((e) => e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight), true);
  await page.screenshot({ path: join(outDir, 'home-empty-de-dark.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a notice leaves the status chip and the window buttons uncovered', { skip }, async () => {
  const { page, errors } = await open();
  await page.evaluate(() => window.__fakePush({ phase: 'IDLE', message: 'native.coreExitedReconnecting' }));
  const notice = page.locator('.app-notice');
  await notice.waitFor();
  const box = await notice.boundingBox();
  const covered = [];
  for (const target of [page.locator('header .status-indicator'), ...(await page.locator('header button').all())]) {
    const b = await target.boundingBox();
    if (b && box.x < b.x + b.width && b.x < box.x + box.width && box.y < b.y + b.height && b.y < box.y + box.height) {
      covered.push(await target.evaluate((e) => e.getAttribute('aria-label') ?? e.textContent.trim()));
    }
  }
  assert.deepEqual(covered, []);
  await page.screenshot({ path: join(outDir, 'notice.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
