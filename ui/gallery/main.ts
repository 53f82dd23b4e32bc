// The component gallery: every base component in its states, against the fake shell, so the
// browser tests can look at them in both themes.
import '../src/lib/theme/theme.css';
import { mount } from 'svelte';
import { setTransportLoader } from '../src/lib/ipc/bridge';
import { fakeWithSettingsStore } from '../src/lib/ipc/fake';
import { useUiStore, type ThemeChoice } from '../src/lib/stores/ui';
import { useI18nStore } from '../src/lib/i18n/store';
import Gallery from './Gallery.svelte';
import SubscriptionsHarness from './SubscriptionsHarness.svelte';
import HelpHarness from './HelpHarness.svelte';
import { startSubscriptionsHarness } from './subscriptionsHarness';
import DiagnosticsHarness from './DiagnosticsHarness.svelte';
import { startDiagnosticsHarness } from './diagnosticsHarness';

const { transport } = fakeWithSettingsStore();
transport.on('send_desktop_notification', () => null);
setTransportLoader(async () => transport);
(window as unknown as { fakeShell: typeof transport }).fakeShell = transport;

const params = new URLSearchParams(location.search);
useI18nStore().setLocale(params.get('locale') ?? 'en');
useUiStore().setTheme((params.get('theme') as ThemeChoice) ?? 'light');

// ?page=subscriptions shows the subscriptions page with sample subscriptions instead.
if (params.get('page') === 'subscriptions') {
  void startSubscriptionsHarness(transport).then(() => {
    mount(SubscriptionsHarness, { target: document.getElementById('app')! });
    document.body.dataset.ready = '1';
  });
} else if (['nodes', 'connections', 'network'].includes(params.get('page') ?? '')) {
  void startDiagnosticsHarness(transport).then(() => {
    mount(DiagnosticsHarness, { target: document.getElementById('app')!, props: { page: params.get('page')! } });
    document.body.dataset.ready = '1';
  });
} else if (params.get('page') === 'help') {
  mount(HelpHarness, { target: document.getElementById('app')! });
  document.body.dataset.ready = '1';
} else {
  mount(Gallery, { target: document.getElementById('app')! });
}
