// Injected into the real client's page for the tray's speed label: add the subscription the test serves
// (one shadowsocks node), turn on the live speed in the settings and connect in manual mode, as a person
// would by clicking. The test's tray host then reads the label while curl pulls bytes through the proxy
// and quits from the menu. The test puts `window.VESMARK_E2E = { name, url }` in front.
(async () => {
  const heading = () => text(document.querySelector('.home-page h2'));
  try {
    const setup = window.VESMARK_E2E;
    await until('the reveal', () => document.querySelector('.home-page h2'), 60000);
    const { alert } = await addSubscription(setup.name, setup.url);
    report({ step: 'added', alert });
    if (alert) throw new Error('import failed: ' + alert);

    nav('Settings');
    const speed = await until('the live speed switch', () => {
      const t = document.querySelector('[role=switch][aria-label="Show live speed"]');
      return t && !t.disabled && t;
    });
    if (speed.getAttribute('aria-checked') !== 'true') speed.click();
    await until('the live speed on', () => speed.getAttribute('aria-checked') === 'true', 30000);

    nav('Overview');
    const home = await until('the home page', () => document.querySelector('.home-page'));
    await holdSegment(home, 'Manual proxy');
    await holdSegment(home, 'Global');
    await connectAndSettle(home);
    report({ step: 'connected', heading: heading() });
  } catch (e) {
    report({ step: 'script-failed', error: String(e), heading: heading(), alerts: [...document.querySelectorAll('[role=alert]')].map((a) => text(a)) });
  }
})();
