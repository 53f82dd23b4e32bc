// Put in front of every script the tests inject into the real client's page: the bridge, the report
// channel back to the test, and the few ways of finding and pressing things that every flow needs.
// A script may shadow any of these with its own variant inside its function.
const ipc = window.__VESMARK_IPC__;
const report = (o) => window.webkit.messageHandlers.vesmarkTest.postMessage(JSON.stringify(o));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (el) => el?.textContent?.trim() ?? null;
// Polls `ok` until it gives a truthy value; the limits are generous because CI runs many clients at once.
const until = async (what, ok, ms = 90000) => {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const v = ok();
    if (v) return v;
    await sleep(100);
  }
  throw new Error('timed out waiting for ' + what);
};
const nav = (label) =>
  [...document.querySelectorAll('nav[aria-label="Zorvantel"] button')].find((b) => b.getAttribute('aria-label') === label)?.click();
const button = (root, label) =>
  [...root.querySelectorAll('button')].find((b) => text(b) === label || b.getAttribute('aria-label') === label);
const openDialog = (title) => [...document.querySelectorAll('dialog[open]')].find((d) => text(d.querySelector('h2')) === title);
const fill = (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
};
// Presses the segment `label` under `root` until it holds: a segment ignores a press while another
// change is being saved.
const holdSegment = async (root, label) => {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const b = button(root, label);
    if (b?.getAttribute('aria-pressed') === 'true') return;
    if (b && !b.disabled) b.click();
    await sleep(1000);
  }
  throw new Error('the ' + label + ' segment never held');
};
// Presses Connect on the home page once it is enabled, then waits until the attempt ends: connected,
// or back at rest after it failed.
const connectAndSettle = async (homePage) => {
  const heading = () => text(document.querySelector('.home-page h2'));
  await until('an enabled connect button', () => !button(homePage, 'Connect')?.disabled && button(homePage, 'Connect'), 30000).then((b) => b.click());
  let started = false;
  const seen = [];
  await until('the connect to end', () => {
    const h = heading();
    if (seen[seen.length - 1] !== h) seen.push(h);
    if (h === 'Connecting') started = true;
    return h === 'Connected' || (started && h !== 'Connecting');
  }, 120000);
  await sleep(500);
  // What the attempt went through and the notice it left, for a test to show when it did not connect.
  return { headings: seen, notice: text(document.querySelector('.app-notice .body')) };
};
// Adds a subscription from its address on the subscriptions page and waits for the import to end;
// the page and the add dialog's alert (null when the import succeeded).
const addSubscription = async (name, url) => {
  nav('Subscriptions');
  const page = await until('the subscriptions page', () => document.querySelector('section[aria-labelledby="subscriptions-title"]'));
  button(page, 'Add subscription').click();
  const add = await until('the add dialog', () => openDialog('Add subscription'));
  const [nameInput, urlInput] = add.querySelectorAll('input:not([type=file])');
  fill(nameInput, name);
  fill(urlInput, url);
  await sleep(200);
  (await until('the import button', () => button(add, 'Import and use'))).click();
  await until('the import to end', () => !openDialog('Add subscription') || add.querySelector('[role=alert]'));
  return { page, alert: text(add.querySelector('[role=alert]')) };
};
// Waits until the interface has revealed the window. The TUN options show only with TUN as the
// proxy handling, a choice kept in local storage: a run that finds another one chooses TUN, reports
// "prepared" and ends the client, so the next run starts with it; the answer says whether it did.
const revealedWithTunHandling = async () => {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && !(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
  await sleep(300);
  const core = JSON.parse(localStorage.getItem('vesmark.core') ?? '{}');
  if (core.connectionMode === 'tun') return true;
  localStorage.setItem('vesmark.core', JSON.stringify({ ...core, connectionMode: 'tun' }));
  report({ step: 'prepared' });
  await sleep(1500);
  report({ exit: true });
  return false;
};
