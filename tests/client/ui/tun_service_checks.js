// Injected into the real client's page: choose TUN mode on the settings page and install the TUN
// service from its row, confirming as a person would (the privilege prompt is the test's fake pkexec);
// then add the test's subscription and connect in TUN mode from the home page. The test puts
// `window.VESMARK_E2E = { name, url }` in front of this script.
(async () => {
  const segment = (group, label) =>
    [...document.querySelectorAll(`[role=group][aria-label="${group}"] button`)].find((b) => text(b) === label);
  const confirm = async (title) => {
    const dialog = await until('the confirmation ' + title, () =>
      [...document.querySelectorAll('dialog[open]')].find((d) => text(d.querySelector('h2')) === title),
    );
    const buttons = [...dialog.querySelectorAll('.actions button, footer button')];
    (buttons[buttons.length - 1] ?? [...dialog.querySelectorAll('button')].pop()).click();
  };
  // Presses until the confirmation titled `title` opens (a button is disabled while a change is saved).
  const pressUntilAsked = async (press, title) => {
    const asking = () => [...document.querySelectorAll('dialog[open]')].find((d) => text(d.querySelector('h2')) === title);
    for (let i = 0; i < 120 && !asking(); i++) {
      press();
      await sleep(500);
    }
    await confirm(title);
  };
  const status = () => text(document.querySelector('[data-testid=tun-status]'));
  const home = () => ({
    heading: text(document.querySelector('.home-page h2')),
    chip: text(document.querySelector('header .status-indicator')),
    hint: text(document.querySelector('.home-page .hint')),
    tun: [...document.querySelectorAll('.home-page button')].find((b) => text(b) === 'TUN')?.getAttribute('aria-pressed') ?? null,
  });
  try {
    await until('the reveal', () => document.querySelector('.home-page h2'), 60000);
    while (!(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    report({ step: 'revealed' });

    nav('Settings');
    await until('the settings page', () => segment('Settings', 'Network'));
    segment('Settings', 'Network').click();
    await until('the TUN choice', () => segment('Proxy handling', 'TUN'));
    // A segment ignores a press while the page is still loading its settings: press until it asks.
    const asking = () => [...document.querySelectorAll('dialog[open]')].find((d) => text(d.querySelector('h2')) === 'Change proxy handling?');
    for (let i = 0; i < 120 && !asking(); i++) {
      segment('Proxy handling', 'TUN').click();
      await sleep(500);
    }
    await confirm('Change proxy handling?');
    // Choosing TUN makes sure the service is ready: the first prompt comes from the mode change.
    await until('the TUN service row', () => document.querySelector('[data-testid=tun-install]'));
    await until('the service to answer', () => status() === 'The TUN service is ready', 120000);
    const buttons = () => ({
      install: text(document.querySelector('[data-testid=tun-install]')),
      uninstall: text(document.querySelector('[data-testid=tun-uninstall]')),
    });
    report({ step: 'row', status: status(), ...buttons() });

    // Removal from the row, then installation from the row.
    await pressUntilAsked(() => document.querySelector('[data-testid=tun-uninstall]')?.click(), 'Uninstall the TUN service');
    await until('the removal', () => status() === 'TUN service removed', 120000);
    report({ step: 'removed', status: status(), ...buttons() });
    await pressUntilAsked(() => document.querySelector('[data-testid=tun-install]')?.click(), 'Authorise installation');
    await until('the service to answer again', () => status() === 'The TUN service is ready', 120000);
    report({ step: 'installed', status: status(), ...buttons() });
    await sleep(8000); // the test's screenshot

    // The node's subscription, then a TUN connect from the home page with all traffic through the node.
    const setup = window.VESMARK_E2E;
    const { alert } = await addSubscription(setup.name, setup.url);
    if (alert) throw new Error('import failed: ' + alert);
    nav('Overview');
    const modePage = await until('the home page', () => document.querySelector('.home-page'));
    await holdSegment(modePage, 'TUN');
    await holdSegment(modePage, 'Global');
    // The kill switch, pressed on the network page before the TUN connect.
    const killSwitch = () => document.querySelector('.network-page [role=switch][aria-label="Kill switch"]');
    nav('Network');
    button(await until('the network page', () => document.querySelector('.network-page')), 'Network security').click();
    const toggle = await until('the kill switch', () => !killSwitch()?.disabled && killSwitch(), 60000);
    if (toggle.getAttribute('aria-checked') !== 'true') {
      toggle.click();
      await confirm('Apply network settings');
    }
    await until('the kill switch on', () => killSwitch()?.getAttribute('aria-checked') === 'true', 60000);
    nav('Overview');
    const homePage = await until('the home page', () => document.querySelector('.home-page'));
    const attempt = await connectAndSettle(homePage);
    report({ step: 'tun-connected', ...home(), ...attempt });
    await sleep(15000); // the test's traffic and screenshot
    nav('Network');
    button(await until('the network page', () => document.querySelector('.network-page')), 'Network security').click();
    const active = await until('the kill switch status', () =>
      [...document.querySelectorAll('.network-page p.small')].map((p) => text(p)).find((t) => t.startsWith('The kill switch is ')), 30000);
    report({ step: 'kill-switch', status: active, on: killSwitch()?.getAttribute('aria-checked'), disabled: !!killSwitch()?.disabled });
    nav('Overview');
    const homeAgain = await until('the home page', () => document.querySelector('.home-page'));
    button(homeAgain, 'Disconnect').click();
    await until('the disconnect', () => home().heading === 'Disconnected', 60000);
    report({ step: 'tun-disconnected', ...home() });
    report({ step: 'done' });
  } catch (e) {
    report({ step: 'script-failed', error: String(e), status: status(), ...home() });
  }
})();
