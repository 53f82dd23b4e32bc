// Injected into the real client's page for the end-to-end flow: add the subscription the test serves,
// list its nodes, then connect in manual mode with global routing, as a person would by clicking.
// The test reads the reports, takes the screenshots during the pauses and sends traffic through the
// port. The test puts `window.VESMARK_E2E = { name, url }` in front of this script.
(async () => {
  const home = () => ({
    title: text(document.querySelector('header h1')),
    chip: text(document.querySelector('header .status-indicator')),
    heading: text(document.querySelector('.home-page h2')),
    hint: text(document.querySelector('.home-page .hint')),
    node: text(document.querySelector('.home-page .node-name')),
    notices: [...document.querySelectorAll('.app-notice .body')].map((e) => text(e)),
  });
  try {
    const setup = window.VESMARK_E2E;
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
    await sleep(8000); // the test's screenshot of the page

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

    // Connect in manual mode with all traffic through the node.
    nav('Overview');
    const homePage = await until('the home page', () => document.querySelector('.home-page'));
    await holdSegment(homePage, 'Manual proxy');
    await holdSegment(homePage, 'Global');
    await connectAndSettle(homePage);
    report({ step: 'connected', ...home() });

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
    await sleep(15000); // the test's traffic and screenshot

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
