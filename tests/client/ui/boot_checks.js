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
    // The shell serves the floating speed window's page and script, and the icon, from its asset
    // table; a path the table lacks would come back as the main page instead.
    const speed = await fetch('/speed.html').then(async (r) => ({ type: r.headers.get('content-type'), text: await r.text() }));
    const script = /<script type="module"[^>]*src="([^"]+)"/.exec(speed.text)?.[1] ?? '';
    const speedScript = script ? await fetch(new URL(script, new URL('/speed.html', location.href)).href).then(async (r) => ({ type: r.headers.get('content-type'), text: await r.text() })) : null;
    const icon = await fetch('/favicon.png').then(async (r) => ({ type: r.headers.get('content-type'), bytes: new Uint8Array(await r.arrayBuffer()) }));
    const be32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
    report({
      step: 'assets',
      speedType: speed.type,
      speedRows: (speed.text.match(/0 B\/s/g) ?? []).length,
      speedDrag: speed.text.includes('data-drag-region'),
      speedScript: script,
      speedScriptType: speedScript?.type ?? null,
      speedScriptReadsTraffic: speedScript?.text.includes('connection_traffic') ?? false,
      iconType: icon.type,
      iconSignature: [...icon.bytes.slice(1, 4)].map((c) => String.fromCharCode(c)).join(''),
      iconSize: [be32(icon.bytes, 16), be32(icon.bytes, 20)],
      iconLink: document.querySelector('link[rel=icon]')?.getAttribute('href') ?? null,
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
