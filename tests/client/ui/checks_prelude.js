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
