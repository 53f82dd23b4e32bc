// The settings cards that other parts of the interface contribute, registered at their places.

import TunServiceSettings from './TunServiceSettings.svelte';
import LanStorageSettings from './LanStorageSettings.svelte';
import { registerSettingsCard } from './places';

registerSettingsCard('network.tunService', TunServiceSettings);
registerSettingsCard('general.lanStorage', LanStorageSettings);

import ShortcutSettings from './ShortcutSettings.svelte';
import AppUpdateSettings from './AppUpdateSettings.svelte';

registerSettingsCard('shortcuts', ShortcutSettings);
registerSettingsCard('updates', AppUpdateSettings);
