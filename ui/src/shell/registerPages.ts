// The pages of the main content area, one line each.
import { registerPage } from './pages';
import HomePage from '../pages/home/HomePage.svelte';
import LogsPage from '../pages/logs/LogsPage.svelte';
import SubscriptionsPage from '../pages/subscriptions/SubscriptionsPage.svelte';
import SettingsPage from '../pages/settings/SettingsPage.svelte';
import HelpPage from '../pages/help/HelpPage.svelte';
import LanPage from '../pages/lan/LanPage.svelte';
import NodesPage from '../pages/nodes/NodesPage.svelte';
import ConnectionsPage from '../pages/connections/ConnectionsPage.svelte';
import NetworkPage from '../pages/network/NetworkPage.svelte';

registerPage('home', HomePage);
registerPage('logs', LogsPage);
registerPage('sub', SubscriptionsPage);
registerPage('settings', SettingsPage);
registerPage('help', HelpPage);
registerPage('lan', LanPage);
registerPage('nodes', NodesPage);
registerPage('connections', ConnectionsPage);
registerPage('network', NetworkPage);
