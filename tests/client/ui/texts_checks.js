// Injected into the real client's page, for two runs on the same files. The first chooses TUN as the
// proxy handling (kept in the web view's local storage) so that the TUN options show and ends the
// client; the second walks the places whose English texts are worded as the design quotes them,
// reports what they say and waits at each for the test's screenshot.
(async () => {
  try {
    if (!(await revealedWithTunHandling())) return;
    const navLabels = [...document.querySelectorAll('nav[aria-label="Zorvantel"] button')].map((b) => b.getAttribute('aria-label'));
    // The client's network is closed off, so the exit check on the home page fails.
    const exitError = await until('the failed exit check', () => text(document.querySelector('.exit-info .error-text')));
    report({ step: 'home', navLabels, exitError });
    await sleep(2500);

    nav('Network');
    const network = await until('the network page', () => document.querySelector('.network-page'));
    const sections = [...network.querySelectorAll('.segmented-control button')].map((b) => text(b));
    const method = await until('the method note', () => network.querySelector('details.method'));
    method.open = true;
    method.scrollIntoView({ block: 'center' });
    report({ step: 'quality', sections, methodTitle: text(method.querySelector('summary')), scoreNote: text(method.querySelector('p')) });
    await sleep(2500);

    button(network, 'Network security').click();
    const ipv6 = await until('the TUN protections', () => network.querySelector('[role=switch][aria-label="Resolve IPv6 addresses"]'));
    const dns = await until('the DNS path', () => [...network.querySelectorAll('*')].find((e) => e.children.length === 0 && /Fake-IP/.test(e.textContent ?? '')));
    report({ step: 'security', ipv6Label: ipv6.getAttribute('aria-label'), dns: text(dns) });
    await sleep(2500);

    // Choosing another proxy handling asks first.
    button(network, 'Manual proxy').click();
    const ask = await until('the confirmation', () => document.querySelector('dialog[open][role=alertdialog]'));
    report({ step: 'confirm', title: text(ask.querySelector('h2')) });
    await sleep(2500);
    button(ask, 'Cancel').click();
    await sleep(500);
    report({ exit: true });
  } catch (e) {
    report({ step: 'script-failed', error: String(e) });
  }
})();
