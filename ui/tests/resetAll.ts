// Fresh module state: every store, the bridge and the shared notices start anew.
import { resetPersistedRegistry } from '../src/lib/settings/persisted';
import { resetClientSettings } from '../src/lib/settings/clientSettings';
import { resetI18nStore } from '../src/lib/i18n/store';
import { resetCoreStore } from '../src/lib/settings/core';
import { resetNotifier } from '../src/lib/notify/notifier';
import { resetConfirmations } from '../src/lib/notify/confirmations';
import { resetUiStore } from '../src/lib/stores/ui';
import { resetWindowStore } from '../src/lib/stores/window';
import { resetLogsStore } from '../src/lib/stores/logs';
import { resetConnectionStore } from '../src/lib/stores/connection';
import { resetSettingsStore } from '../src/lib/stores/settings';
import { resetSubscriptionStores } from '../src/lib/stores/subscriptions';
import { resetNodeStores } from '../src/lib/stores/nodes';
import { resetUpdateStore } from '../src/lib/stores/update';
import { resetTunService } from '../src/lib/stores/tunService';
import { resetApp } from '../src/lib/app';

export function resetAll(): void {
  resetUiStore();
  resetWindowStore();
  resetPersistedRegistry();
  resetClientSettings();
  resetI18nStore();
  resetCoreStore();
  resetNotifier();
  resetConfirmations();
  resetLogsStore();
  resetConnectionStore();
  resetSettingsStore();
  resetSubscriptionStores();
  resetNodeStores();
  resetUpdateStore();
  resetTunService();
  resetApp();
}
