// Injected into the real client's page. It never shows the window itself: it waits for the
// interface's own boot to reveal it, then reports what the home page shows.
(async () => {
  try {
    report({ step: 'start', visible: await ipc.invoke('plugin:window|is_visible') });
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline && !(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    const visible = await ipc.invoke('plugin:window|is_visible');
    // The page is built before the reveal; give the first frame a moment.
    await sleep(500);
    const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? null;
    const connect = [...document.querySelectorAll('.home-page button')].find((b) => b.textContent.trim() === 'Connect');
    report({
      step: 'revealed',
      visible,
      title: text('header h1'),
      chip: text('header .status-indicator'),
      heading: text('.home-page h2'),
      hint: text('.home-page .hint'),
      connectDisabled: connect ? connect.disabled : null,
      navItems: document.querySelectorAll('nav[aria-label="Zorvantel"] button').length,
    });
    // The logs page reads the native log ring and the activity log.
    [...document.querySelectorAll('nav[aria-label="Zorvantel"] button')].find((b) => b.getAttribute('aria-label') === 'Logs')?.click();
    const until = Date.now() + 10000;
    while (Date.now() < until && document.querySelectorAll('.logs-page .row.entry').length === 0) await sleep(100);
    const rows = [...document.querySelectorAll('.logs-page .row.entry .message')].map((e) => e.textContent);
    report({ step: 'logs', rows });
    [...document.querySelectorAll('nav[aria-label="Zorvantel"] button')].find((b) => b.getAttribute('aria-label') === 'Overview')?.click();
    await sleep(300);
    report({ step: 'ready' });
    // The test takes its screenshot now; then the client ends the way the tray's quit does.
    await sleep(6000);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
