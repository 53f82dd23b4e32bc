// Puts the LAN address list under the allow-LAN switch of the settings page.
import LanProxyAddresses from './LanProxyAddresses.svelte';
import { registerSettingsCard } from './places';

registerSettingsCard('network.lanAddresses', LanProxyAddresses);
