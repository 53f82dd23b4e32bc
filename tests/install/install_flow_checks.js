// Injected into the page of the installed client. Reports the reveal, then the page a link opened, then
// the import dialog of a subscription link, which it confirms; then connects in manual mode with global
// routing through the imported subscription; once the test has sent its traffic and opened a link to the
// nodes page, disconnects and quits.
(async () => {
  const title = () => text(document.querySelector('header h1'));
  const home = () => ({
    title: title(),
    heading: text(document.querySelector('.home-page h2')),
    hint: text(document.querySelector('.home-page .hint')),
  });
  try {
    await until('the reveal', () => document.querySelector('.home-page h2'), 60000);
    while (!(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    await sleep(300);
    report({ step: 'revealed', ...home() });

    // The test opens a zorvantel:// link that names the settings page.
    await until('the linked page', () => title() === 'Settings' && document.querySelector('.settings-page'), 120000);
    report({ step: 'linked-page', title: title() });

    // Then a clash:// link with the subscription address: confirm the import.
    const dialog = await until('the import dialog', () => openDialog('Import subscription'), 120000);
    report({ step: 'import-dialog', title: title(), body: dialog.textContent.replace(/\s+/g, ' ').trim() });
    button(dialog, 'Import').click();
    await until('the import to end', () => !openDialog('Import subscription'), 120000);
    await sleep(500);
    const page = document.querySelector('section[aria-labelledby="subscriptions-title"]');
    const alerts = [...document.querySelectorAll('[role=alert]')].map((e) => text(e));
    report({ step: 'imported', title: title(), alerts, cards: page ? [...page.querySelectorAll('article')].map((a) => a.getAttribute('aria-label')) : [] });

    // Connect in manual mode with all traffic through the node.
    nav('Overview');
    const homePage = await until('the home page', () => document.querySelector('.home-page'));
    await holdSegment(homePage, 'Manual proxy');
    await holdSegment(homePage, 'Global');
    await connectAndSettle(homePage);
    report({ step: 'connected', ...home() });
    // The test sends its traffic through the port, then opens a zorvantel:// link to the nodes page.
    await until('the nodes link', () => title() === 'Nodes', 180000);

    nav('Overview');
    const again = await until('the home page', () => document.querySelector('.home-page'));
    button(again, 'Disconnect').click();
    await until('the disconnect', () => home().heading === 'Disconnected', 60000);
    report({ step: 'disconnected', ...home() });
    await sleep(500);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e), ...home() });
  }
})();
