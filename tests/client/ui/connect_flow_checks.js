// Injected into the real client's page for the end-to-end flow: add the subscription the test serves,
// list its nodes, then connect in manual mode with the default rule routing, as a person would by
// clicking, and later switch the running connection to global routing. The test reads the reports,
// takes the screenshots and sends traffic through the port while the page waits at its gate. The test
// puts `window.VESMARK_E2E = { name, url, gate }` in front of this script.
(async () => {
  const home = () => ({
    title: text(document.querySelector('header h1')),
    chip: text(document.querySelector('header .status-indicator')),
    heading: text(document.querySelector('.home-page h2')),
    hint: text(document.querySelector('.home-page .hint')),
    node: text(document.querySelector('.home-page .node-name')),
    notices: [...document.querySelectorAll('.app-notice .body')].map((e) => text(e)),
    ruleSets: text(document.querySelector('.home-page .rule-set-notice')),
    pressed: [...document.querySelectorAll('.home-page .selectors [aria-pressed=true]')].map((b) => text(b)),
  });
  // Waits until the test answers "go" for `step` (its screenshots and traffic are done): a slow machine
  // then holds the page back instead of racing it.
  const released = async (step) => {
    const deadline = Date.now() + 240000;
    while (Date.now() < deadline) {
      const answer = await fetch(setup.gate + '?step=' + step).then((r) => r.text(), () => '');
      if (answer === 'go') return;
      await sleep(300);
    }
    throw new Error('the test never released ' + step);
  };
  const setup = window.VESMARK_E2E;
  try {
    await until('the reveal', () => document.querySelector('.home-page h2'), 60000);
    while (!(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);
    await sleep(500);
    report({ step: 'revealed', visible: true, ...home() });

    // Add the subscription from its address.
    const { page, alert } = await addSubscription(setup.name, setup.url);
    const cards = [...page.querySelectorAll('article')].map((a) => a.getAttribute('aria-label'));
    report({ step: 'added', alert, cards, count: text(page.querySelector('.count')) });
    if (alert) throw new Error('import failed: ' + alert);

    // Its nodes, from the card's menu.
    const card = page.querySelector('article');
    card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 300, clientY: 300 }));
    const menu = await until('the card menu', () => document.querySelector('[role=menu]'));
    [...menu.querySelectorAll('[role=menuitem]')].find((b) => text(b) === 'Nodes').click();
    const nodes = await until('the nodes dialog', () => openDialog('Nodes'));
    await until('the node rows', () => nodes.querySelector('[role=listitem]'), 30000);
    report({ step: 'nodes', tags: [...nodes.querySelectorAll('[role=listitem] .tag')].map((t) => text(t)) });
    nodes.querySelector('button.close, .close button, header button')?.click();
    await until('the nodes dialog to close', () => !openDialog('Nodes'), 10000);
    await sleep(500);
    report({ step: 'subscriptions-shown' });
    await released('subscriptions-shown');

    // The LAN addresses under the allow-LAN switch of the settings page, read from the native side.
    nav('Settings');
    const network = await until('the network settings', () => document.querySelector('[data-category="network"]'));
    const allowLan = await until('the allow-LAN switch', () => {
      const t = network.querySelector('[role=switch][aria-label="Allow LAN connections"]');
      return t && !t.disabled && t;
    });
    if (allowLan.getAttribute('aria-checked') !== 'true') allowLan.click();
    const lanStatus = await until('the LAN addresses', () => {
      const list = network.querySelector('.lan-addresses');
      const st = list?.parentElement?.querySelector('.status')?.getAttribute('data-status');
      return list && st !== 'settings.lanLoading' && (st || list.children.length > 0) ? st || 'listed' : null;
    }, 30000);
    report({ step: 'lan', status: lanStatus, addresses: [...network.querySelectorAll('.lan-addresses code')].map((c) => text(c)) });
    allowLan.click();

    // Connect in manual mode with the routing a new profile has: rules, whose built-in rule sets live on
    // a host this machine cannot reach.
    nav('Overview');
    const homePage = await until('the home page', () => document.querySelector('.home-page'));
    await holdSegment(homePage, 'Manual proxy');
    await connectAndSettle(homePage);
    report({ step: 'connected', ...home() });

    // The core runs without the sets and keeps trying; the home page names them.
    await until('the rule-set notice', () => home().ruleSets, 120000);
    report({ step: 'rule-sets', ...home() });

    // The exit card asks the native side for the exit through the proxy; shown once the address is.
    const exitCard = await until('the exit card', () => document.querySelector('.exit-info'));
    await until('the show-IP button', () => {
      const b = [...exitCard.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === 'Show IP' && !x.disabled);
      if (b) b.click();
      return [...exitCard.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === 'Hide IP');
    }, 60000);
    await sleep(300);
    report({
      step: 'exit',
      caption: text(exitCard.querySelector('.caption')),
      address: text(exitCard.querySelector('.address')),
      provider: text(exitCard.querySelectorAll('.col')[1]?.querySelector('.value')),
    });
    await released('rule-traffic');

    // Global routing on the running connection: private addresses now go through the node as well, and
    // with no rule naming the built-in sets the notice goes.
    await holdSegment(homePage, 'Global');
    await until('the connection after the switch', () => {
      const h = home();
      return h.heading === 'Connected' && h.pressed.includes('Global') && !h.ruleSets && !button(homePage, 'Disconnect')?.disabled;
    }, 120000);
    report({ step: 'global', ...home() });
    await released('global-traffic');

    // What the logs say about the connect.
    nav('Logs');
    await until('log rows', () => document.querySelectorAll('.logs-page .row.entry').length > 0, 10000);
    await sleep(500);
    report({ step: 'logs', rows: [...document.querySelectorAll('.logs-page .row.entry .message')].map((e) => e.textContent) });

    nav('Overview');
    const again = await until('the home page', () => document.querySelector('.home-page'));
    button(again, 'Disconnect').click();
    await until('the disconnect', () => home().heading === 'Disconnected', 60000);
    report({ step: 'disconnected', ...home() });
    await sleep(500);
    report({ exit: true });
  } catch (e) {
    const rows = [...document.querySelectorAll('.logs-page .row.entry .message')].map((r) => r.textContent);
    report({ step: 'script-failed', error: String(e), ...home(), rows });
  }
})();
