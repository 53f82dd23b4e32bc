// Injected into the real client's page for the diagnostics flow: add the subscription the test serves
// (two working nodes and one whose server is closed), test the nodes' latency, connect, switch the node
// live and look at the home page again, run the speed test and the quality check, then watch the
// test's curl on the connections page, close it, and set curl's policy to block. The test puts
// `window.VESMARK_E2E = { name, url }` in front.
(async () => {
  const heading = () => text(document.querySelector('.home-page h2'));
  const pills = () =>
    Object.fromEntries(
      [...document.querySelectorAll('.nodes-page .card-wrap')].map((w) => [
        text(w.querySelector('.name')),
        { pill: text(w.querySelector('.pill-button')), title: w.querySelector('.pill-button')?.getAttribute('title') ?? null },
      ]),
    );
  // The exit card of the home page once its check has answered, with the address shown.
  const exitShown = async () => {
    const card = await until('the exit card', () => document.querySelector('.home-page .exit-info'));
    // On a loaded machine a check can fail (a lookup past its time limit, the connection state busy for
    // a moment); the card then waits minutes for its next check, so the refresh is pressed, as a person
    // would, and each failure is reported.
    let retried = 0;
    await until('the exit address', () => {
      const show = [...card.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Show IP' && !b.disabled);
      if (show) show.click();
      const failed = card.querySelector('.error-text');
      const refresh = button(card, 'Refresh exit IP');
      if (failed && refresh && !refresh.disabled && retried < 5) {
        retried++;
        report({ step: 'exit-retry', error: text(failed) });
        refresh.click();
        return false;
      }
      return card.getAttribute('aria-busy') !== 'true' && /\d+\.\d+\.\d+\.\d+/.test(text(card.querySelector('.address')) ?? '');
    }, 90000).catch((e) => {
      throw new Error(e.message + ' (the card says: ' + text(card) + ')');
    });
    await sleep(300);
    return {
      caption: text(card.querySelector('.caption')),
      address: text(card.querySelector('.address')),
      provider: text(card.querySelectorAll('.col')[1]?.querySelector('.value')),
    };
  };
  try {
    const setup = window.VESMARK_E2E;
    await until('the reveal', () => document.querySelector('.home-page h2'), 60000);
    while (!(await ipc.invoke('plugin:window|is_visible'))) await sleep(100);

    nav('Subscriptions');
    const subs = await until('the subscriptions page', () => document.querySelector('section[aria-labelledby="subscriptions-title"]'));
    button(subs, 'Add subscription').click();
    const add = await until('the add dialog', () => openDialog('Add subscription'));
    const [name, url] = add.querySelectorAll('input:not([type=file])');
    fill(name, setup.name);
    fill(url, setup.url);
    await sleep(200);
    (await until('the import button', () => button(add, 'Import and use'))).click();
    await until('the import to end', () => !openDialog('Add subscription') || add.querySelector('[role=alert]'));
    const alert = text(add.querySelector('[role=alert]'));
    report({ step: 'added', alert });
    if (alert) throw new Error('import failed: ' + alert);

    // A latency test of the three nodes, with its progress while it runs.
    nav('Nodes');
    const nodes = await until('the nodes page', () => document.querySelector('.nodes-page [role=radiogroup]'));
    await until('three node cards', () => nodes.querySelectorAll('.card-wrap').length === 3 && nodes);
    button(document.querySelector('.nodes-page'), 'Test all').click();
    let progressSeen = false;
    let stopShown = false;
    const summary = await until('the test summary', () => {
      progressSeen ||= !!document.querySelector('.nodes-page [role=progressbar]');
      stopShown ||= !!button(document.querySelector('.nodes-page'), 'Stop');
      const s = text(document.querySelector('.nodes-page .summary [role=status]'));
      return s && /passed ·/.test(s) && s;
    }, 120000);
    await sleep(300);
    report({ step: 'latency', summary, progressSeen, stopShown, pills: pills() });
    await sleep(6000); // the test's screenshot

    // Connect in manual mode with all traffic through the selected node.
    nav('Overview');
    const home = await until('the home page', () => document.querySelector('.home-page'));
    await holdSegment(home, 'Manual proxy');
    await holdSegment(home, 'Global');
    await until('an enabled connect button', () => !button(home, 'Connect')?.disabled && button(home, 'Connect'), 30000).then((b) => b.click());
    await until('the connect', () => heading() === 'Connected', 120000);
    report({ step: 'connected' });
    report({ step: 'exit-before', ...(await exitShown()) });
    await sleep(5000); // the test notes the running core

    // Selecting another node while connected switches the running core's selector.
    nav('Nodes');
    const list = await until('the nodes page', () => document.querySelector('.nodes-page [role=radiogroup]'));
    const other = [...list.querySelectorAll('[role=radio]')].find((r) => r.getAttribute('aria-checked') !== 'true' && text(r.querySelector('.name')) === 'Loopback B');
    other.click();
    await until('the switch', () => other.getAttribute('aria-checked') === 'true', 60000);
    let notice = null;
    try {
      notice = await until('the notice', () =>
        [...document.querySelectorAll('.app-notice .body')].map((n) => text(n)).find((t) => t.startsWith('Selected')), 15000);
    } catch {
      // reported as missing
    }
    await sleep(1500);
    report({ step: 'switched', notice, chip: text(document.querySelector('header .status-indicator')) });

    // Back on the home page: the node card names the new node and the exit card checks the exit again.
    nav('Overview');
    const homeAgain = await until('the home page', () => document.querySelector('.home-page'));
    await until('the new node on the node card', () => text(homeAgain.querySelector('.node-name')) === 'Loopback B', 30000).catch(() => null);
    report({
      step: 'home-switched',
      node: text(homeAgain.querySelector('.node-name')),
      hint: text(homeAgain.querySelector('.hint')),
      ...(await exitShown()),
    });
    await sleep(8000); // the test's screenshot

    // The speed test of the current node, with its live gauge.
    nav('Network');
    const network = await until('the network page', () => document.querySelector('.network-page'));
    button(network, 'Network security').click();
    await until('the speed test button', () => button(document.querySelector('.network-page'), 'Speed test')).then((b) => b.click());
    const speed = await until('the speed dialog', () => openDialog('Speed test'));
    const cost = text(speed.querySelector('table'));
    button(speed, 'Start').click();
    // The gauge's value while the download runs, read from the page as a person watches it.
    let live = 0;
    await until('the speed result', () => {
      const label = speed.querySelector('svg.gauge')?.getAttribute('aria-label') ?? '';
      const value = Number(label.split(' ')[0]);
      if (button(speed, 'Testing…') && text(speed.querySelector('.line')) === 'Testing download…') live = Math.max(live, value);
      return button(speed, 'Test again') || text(speed.querySelector('.alert'));
    }, 120000);
    report({
      step: 'speed',
      cost,
      live,
      figures: [...speed.querySelectorAll('.figure strong')].map((e) => text(e)),
      gauge: speed.querySelector('svg.gauge')?.getAttribute('aria-label'),
      error: text(speed.querySelector('.alert')),
    });
    await sleep(6000); // the test's screenshot
    button(speed, 'Close').click();

    // The quality check of the current node and its report.
    button(document.querySelector('.network-page'), 'Network quality').click();
    const quality = await until('the quality section', () => document.querySelector('.network-page .quality'));
    // On a loaded machine a test core may start too slowly, or the connection state may be busy for a
    // moment: the page says so, and a person presses again.
    const startButton = () => {
      const b = button(quality, 'Start test');
      return b && !b.disabled && b;
    };
    const scored = () => /^\d+/.test(text(quality.querySelector('.metric.big strong')) ?? '');
    for (let attempt = 0; attempt < 3 && !scored(); attempt++) {
      (await until('the start button', startButton, 120000)).click();
      await until('the check to start', () => !startButton(), 30000).catch(() => null);
      await until('the check to end', startButton, 180000);
    }
    await until('a score', scored, 1000);
    await until('the check to end', () => button(quality, 'Start test') && !button(quality, 'Start test').disabled, 120000);
    button(quality, 'Export report').click();
    report({ step: 'exporting', score: text(quality.querySelector('.metric.big strong')) });
    // The test answers the save dialog.
    const status = await until('the export status', () => text(quality.querySelector('[role=status]')), 120000);
    report({ step: 'quality', score: text(quality.querySelector('.metric.big strong')), status });

    // The health and privacy check with the automatic node in use: its results stay while the page
    // polls the automatic node's choice (every poll brings a new selection object), and the WebRTC row
    // gives a verdict, or says WebRTC is not available in this web view.
    nav('Nodes');
    const chooser = await until('the nodes page', () => document.querySelector('.nodes-page [role=radiogroup]'));
    const automatic = await until('the automatic entry', () =>
      [...chooser.querySelectorAll('[role=radio]')].find((r) => text(r.querySelector('.name')) === 'Automatic'));
    automatic.click();
    await until('the automatic node', () => automatic.getAttribute('aria-checked') === 'true', 60000);
    nav('Network');
    const checkPage = await until('the network page', () => document.querySelector('.network-page'));
    button(checkPage, 'Network security').click();
    const checkButton = () => {
      const b = button(document.querySelector('.network-page'), 'Start check') ?? button(document.querySelector('.network-page'), 'Check again');
      return b && !b.disabled && b;
    };
    // The page drops a check whose path changed while it ran, and the automatic group's first round
    // after it was chosen may pick the other live node: the button is then "Start check" again, and a
    // person presses it again.
    const checkEnded = () => button(document.querySelector('.network-page'), 'Check again');
    const results = () => ({
      items: [...document.querySelectorAll('.network-page .items .item strong')].map((e) => text(e)),
      privacy: [...document.querySelectorAll('.network-page ul.privacy .pill')].map((e) => text(e)),
      button: text(checkButton()),
    });
    let dropped = 0;
    let checked = null;
    let reset = null;
    // The automatic group may still move to the other live node after the check (its first round, or a
    // round that timed out on a loaded machine), and a moved path rightly drops the results: the check
    // runs again, up to three times. A page that reset on every poll of the same choice would reset
    // each time.
    const resets = [];
    for (let round = 0; round < 3; round++) {
      for (let attempt = 0; attempt < 4 && !checkEnded(); attempt++) {
        (await until('the check button', checkButton, 60000)).click();
        await until('the check to run', () => !checkButton() || checkEnded(), 10000).catch(() => null);
        await until('the check to end or be dropped', () => checkEnded() || checkButton(), 60000);
        if (!checkEnded()) dropped++;
      }
      await until('the check to end', checkEnded, 1000);
      checked = results();
      // The shell's transport is frozen, so a page script cannot count the polls themselves: the page
      // is watched for three of their 5 s periods, and any reset in between is caught on the way.
      const since = Date.now();
      reset = null;
      await until('three polls of the automatic node', () => {
        const now = results();
        if (JSON.stringify(now) !== JSON.stringify(checked)) reset ??= now;
        return Date.now() - since > 3 * 5000 + 1000;
      }, 60000);
      if (reset === null) break;
      resets.push(reset);
    }
    report({ step: 'network-check', checked, later: results(), reset, resets, dropped, webrtc: typeof RTCPeerConnection === 'function' });

    // The connections page: the test's curl shows up under its program, is inspected and closed.
    nav('Connections');
    const apps = await until('the connections page', () => document.querySelector('.connections-page'));
    report({ step: 'connections-ready' });
    const curlRow = await until('curl in the application list', () =>
      [...apps.querySelectorAll('tr.app-row')].find((r) => text(r.querySelector('.app-name')) === 'curl'), 120000);
    report({ step: 'curl-listed', row: text(curlRow) });

    // "Test all" on the nodes page while curl runs: the test holds the latency checks at the test
    // hosts and, once one waits there, starts a second curl, which the connections page lists beside
    // the download while they wait.
    nav('Nodes');
    await until('the nodes page', () => document.querySelector('.nodes-page [role=radiogroup]'));
    button(document.querySelector('.nodes-page'), 'Test all').click();
    await until('the test to run', () => button(document.querySelector('.nodes-page'), 'Stop'), 60000);
    nav('Connections');
    const curlApp = () =>
      [...document.querySelectorAll('.connections-page tr.app-row')].find((r) => text(r.querySelector('.app-name')) === 'curl');
    const curlCount = () => Number(text(curlApp()?.querySelectorAll('td')[1]) ?? 0);
    const listedDuringTest = await until('a second curl listed during the test', () => curlCount() >= 2 && curlApp(), 240000);
    report({ step: 'listed-during-test', row: text(listedDuringTest) });
    // The second one ends when the test lets the checks go on: the download is then curl's only connection.
    const curlAgain = await until('the download as curl\'s only connection', () => curlCount() === 1 && curlApp(), 90000);
    curlAgain.querySelector('.app-name').click();
    const row = await until('curl\'s connection', () => document.querySelector('.connections-page tr.conn-row'), 30000);
    row.click();
    const details = await until('the details', () => document.querySelector('.connections-page .details'), 30000);
    await sleep(500);
    report({ step: 'curl-details', host: text(details.querySelector('.host')), process: [...details.querySelectorAll('dd')].map((d) => text(d)) });
    await sleep(5000); // the test's screenshot
    button(details, 'Close connection').click();
    await until('the connection to close', () => !document.querySelector('.connections-page .details'), 30000);
    report({ step: 'curl-closed' });

    // curl's policy: block, saved through the settings store and enforced by the core.
    const scope = document.querySelector('.connections-page .scope-chip') ?? null;
    button(document.querySelector('.connections-page'), 'Apps').click();
    const appsAgain = await until('the application list', () =>
      [...document.querySelectorAll('.connections-page tr.app-row')].find((r) => text(r.querySelector('.app-name')) === 'curl'), 30000);
    void scope;
    appsAgain.querySelector('button.policy').click();
    const popover = await until('the policy popover', () => document.querySelector('.connections-page ~ .popover, .popover[role=dialog]'));
    [...popover.querySelectorAll('label.choice')].find((l) => text(l).startsWith('Block')).querySelector('input').click();
    await sleep(200);
    button(popover, 'Save policy').click();
    const saved = await until('the save', () => text(popover.querySelector('[role=status]')), 90000);
    report({ step: 'policy-saved', status: saved, policy: text(appsAgain.querySelector('button.policy')) });
    await sleep(20000); // the test's blocked curl and screenshot

    nav('Overview');
    const again = await until('the home page', () => document.querySelector('.home-page'));
    button(again, 'Disconnect').click();
    await until('the disconnect', () => heading() === 'Disconnected', 60000);
    report({ step: 'disconnected' });
    await sleep(500);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e), heading: heading(), alerts: [...document.querySelectorAll('[role=alert]')].map((a) => text(a)), notices: [...document.querySelectorAll('.app-notice .body')].map((n) => text(n)) });
  }
})();
