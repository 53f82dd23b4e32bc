// Injected into the client that scripts/run-main started. It waits for the interface's boot to reveal
// the window, reports what the home page and the About card show, leaves the test time for its picture
// and then ends the client the way the tray's quit does.
(async () => {
  try {
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline && !(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    const visible = await ipc.invoke('plugin:window|is_visible');
    await sleep(500);
    const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? null;
    report({ step: 'revealed', visible, title: text('header h1'), heading: text('.home-page h2') });
    // The About card's version, which the client reports through the shell.
    const nav = (label) => [...document.querySelectorAll('nav[aria-label="Zorvantel"] button')].find((b) => b.getAttribute('aria-label') === label);
    nav('Settings')?.click();
    const until = Date.now() + 10000;
    while (Date.now() < until && !/\d/.test(text('[data-category="about"] .version') ?? '')) await sleep(100);
    report({ step: 'about', version: text('[data-category="about"] .version') });
    nav('Overview')?.click();
    await sleep(300);
    report({ step: 'ready' });
    await sleep(8000);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
