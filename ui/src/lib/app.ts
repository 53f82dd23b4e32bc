// The application facade: one object through which pages and components read shared state and
// call shared actions. It is a convenience over the stores, not a copy: every state member is the
// store's own (writable) store, every action the store's function. Building it creates every store.

import { derived, get, type Readable, type Writable } from 'svelte/store';
import { commands } from './ipc/bridge';
import { createTraySync } from './stores/traySync';
import { lens } from './settings/lens';
import { useI18nStore } from './i18n/store';
import { useCoreStore, type CoreState } from './settings/core';
import { useLogsStore } from './stores/logs';
import { useUiStore, AUTOMATIC_NODE_ID } from './stores/ui';
import { useWindowStore } from './stores/window';
import { useConnectionStore } from './stores/connection';
import { bootHooks } from './stores/boot';
import { useSettingsStore } from './stores/settings';
import { useUpdateStore } from './stores/update';
import { useSubscriptionsStore, useCustomRulesStore } from './stores/subscriptions';
import { nodeTag, regionCode, useChainStore, useNodesStore, useProbeStore } from './stores/nodes';
import { enableLogin, githubUrl, isLinux, isMac, isNative, messengerUrl, socialUrl, subscriptionHost } from './platform';

function createApp() {
  const i18n = useI18nStore();
  const core = useCoreStore();
  const logs = useLogsStore();
  const ui = useUiStore();
  const win = useWindowStore();
  const nodes = useNodesStore();
  const chain = useChainStore();
  const probe = useProbeStore();
  const subs = useSubscriptionsStore();
  useCustomRulesStore();
  const settings = useSettingsStore();
  const update = useUpdateStore();
  const conn = useConnectionStore();

  // The ui store's display values come from the node, subscription, probe and logs stores.
  ui.bindUiSources(
    {
      nodes: nodes.nodes,
      selectedNode: nodes.selectedNode,
      latencies: nodes.latencies,
      activeSub: subs.activeSub,
      profileKind: subs.profileKind,
      automaticSelection: probe.automaticSelection as Readable<{ tag: string; delay?: number | null } | null>,
      allLogs: logs.allLogs,
    },
    { regionCode, nodeTag, setLogsActive: logs.setLogsActive, scrollLogs: logs.scrollLogs },
  );
  // The automatic group's choice is polled again whenever what it depends on changes.
  derived([core.state, nodes.selectedNode, subs.rawProfile], ([s, sel, raw]) => `${s.phase}\u0000${sel}\u0000${raw}`).subscribe(
    () => probe.refreshAutomaticSelection(),
  );
  logs.setShownCheck(() => get(ui.tab) === 'logs');
  // Deep links that import subscriptions or open a page go to the subscriptions store.
  bootHooks.onDeepLinks = (urls) => void subs.acceptDeepLinks(urls);
  // The tray follows the interface, and its choices and the global shortcuts come back here.
  const tray = createTraySync(
    {
      core: core.state,
      routeMode: conn.routeMode,
      selectedNodeName: ui.selectedNodeName,
      selectedNode: nodes.selectedNode,
      nodes: nodes.nodes,
      rawProfile: subs.rawProfile,
      profileLabel: subs.profileLabel,
      showTraySpeed: settings.showTraySpeed,
      locale: i18n.locale,
      translator: i18n.translator,
      tab: ui.tab as unknown as Writable<string>,
    },
    {
      toggle: conn.toggle,
      setRouteMode: conn.setRouteMode,
      setConnectionMode: conn.setConnectionMode,
      selectNode: conn.selectNode,
      logFailure: (error) => logs.addActivity({ key: 'log.trayUpdateFailed', values: { error } }),
    },
    async (snapshot) => (await commands()).syncTray(snapshot),
  );
  bootHooks.allowTrayUpdates = tray.start;
  bootHooks.stopTrayUpdates = tray.stopTraySync;
  bootHooks.queueTrayUpdate = () => void tray.queueTraySync();
  bootHooks.onTrayAction = (action) => void tray.handleTrayAction(action);
  bootHooks.startUpdateChecker = () => void update.start();
  bootHooks.stopUpdateChecker = update.stop;

  const coreField = <K extends keyof CoreState>(k: K) => lens(core.state, k);

  return {
    // i18n
    locale: i18n.locale,
    setLocale: i18n.setLocale,
    t: i18n.t,
    tx: i18n.tx,
    translator: i18n.translator,
    // core
    phase: coreField('phase'),
    message: coreField('message'),
    busy: coreField('busy'),
    connectionAction: coreField('connectionAction'),
    connectionProgress: coreField('connectionProgress'),
    guardBlocking: coreField('guardBlocking'),
    guardArmed: coreField('guardArmed'),
    connectionMode: coreField('connectionMode'),
    connected: core.connected,
    // logs
    logs: logs.logs,
    activityLogs: logs.activityLogs,
    allLogs: logs.allLogs,
    logViewport: logs.logViewport,
    followLogs: logs.followLogs,
    logsLoading: logs.logsLoading,
    logsError: logs.logsError,
    renderLogLine: logs.renderLogLine,
    onLogScroll: logs.onLogScroll,
    scrollLogs: logs.scrollLogs,
    refreshLogs: logs.refreshLogs,
    addActivity: logs.addActivity,
    // nodes
    nodes: nodes.nodes,
    latencies: nodes.latencies,
    coldLatencies: nodes.coldLatencies,
    warmedLatencies: nodes.warmedLatencies,
    nodeSort: nodes.nodeSort,
    selectedNode: nodes.selectedNode,
    // subscriptions
    externalProfiles: subs.externalProfiles,
    activeExternalId: subs.activeExternalId,
    rawProfile: subs.rawProfile,
    profileKind: subs.profileKind,
    activeSub: subs.activeSub,
    currentExternal: subs.currentExternal,
    profileLabel: subs.profileLabel,
    // settings
    networkSettings: settings.networkSettings,
    networkSecurity: settings.networkSecurity,
    appPolicies: settings.appPolicies,
    draftProxyPort: settings.draftProxyPort,
    draftAllowLan: settings.draftAllowLan,
    draftTun: settings.draftTun,
    draftTunMtu: settings.draftTunMtu,
    draftTunExclude: settings.draftTunExclude,
    networkLoaded: settings.networkLoaded,
    networkError: settings.networkError,
    showTraySpeed: settings.showTraySpeed,
    autostartEnabled: settings.autostartEnabled,
    autostartReady: settings.autostartReady,
    autostartBusy: settings.autostartBusy,
    autostartError: settings.autostartError,
    proxyDiagnostic: settings.proxyDiagnostic,
    diagnosticBusy: settings.diagnosticBusy,
    networkDirty: settings.networkDirty,
    localProxyAddress: settings.localProxyAddress,
    refreshProxyDiagnostics: settings.refreshProxyDiagnostics,
    setNetworkSecurity: settings.setNetworkSecurity,
    applyNetworkSettings: settings.applyNetworkSettings,
    saveNetworkSettings: settings.saveNetworkSettings,
    setTunProtection: settings.setTunProtection,
    setAppPolicy: settings.setAppPolicy,
    repairNetwork: settings.repairNetwork,
    toggleAutostart: settings.toggleAutostart,
    // probe
    automaticSelection: probe.automaticSelection,
    probeConcurrency: probe.probeConcurrency,
    latencyTone: probe.latencyTone,
    latencyLabel: probe.latencyLabel,
    testing: probe.testing,
    qualityTesting: probe.qualityTesting,
    probeStates: probe.probeStates,
    probeErrors: probe.probeErrors,
    probeProgress: probe.probeProgress,
    probeTotal: probe.probeTotal,
    probeSummary: probe.probeSummary,
    probeCancelling: probe.probeCancelling,
    sortedNodes: probe.sortedNodes,
    speedTesting: probe.speedTesting,
    speedProgressMbps: probe.speedProgressMbps,
    speedUpProgressMbps: probe.speedUpProgressMbps,
    speedPing: probe.speedPing,
    speedResult: probe.speedResult,
    speedUpResult: probe.speedUpResult,
    speedError: probe.speedError,
    testLatencies: probe.testLatencies,
    retestNode: probe.retestNode,
    cancelProbes: probe.cancelProbes,
    testChain: probe.testChain,
    clearChainTest: probe.clearChainTest,
    testSpeed: probe.testSpeed,
    cancelSpeedTest: probe.cancelSpeedTest,
    chainTesting: chain.chainTesting,
    chainDelay: chain.chainDelay,
    chainError: chain.chainError,
    saveChainGroup: chain.saveChainGroup,
    deleteChainGroup: chain.deleteChainGroup,
    // update
    installedVersion: update.installedVersion,
    // chain
    chain: chain.chain,
    chainGroups: chain.chainGroups,
    chainActive: chain.chainActive,
    chainSummary: chain.chainSummary,
    // ui
    theme: ui.theme,
    setTheme: ui.setTheme,
    tab: ui.tab,
    mainContent: ui.mainContent,
    navigation: ui.navigation,
    title: ui.title,
    label: ui.label,
    fmt: ui.fmt,
    vesmarkUsage: ui.vesmarkUsage,
    automaticNodeName: ui.automaticNodeName,
    selectedNodeName: ui.selectedNodeName,
    selectedRegionLabel: ui.selectedRegionLabel,
    selectedLatencyText: ui.selectedLatencyText,
    phaseTone: ui.phaseTone,
    statusChipText: ui.statusChipText,
    connectionNodeNames: ui.connectionNodeNames,
    connectionDuration: ui.connectionDuration,
    openExternal: ui.openExternal,
    // window
    windowAction: win.windowAction,
    // connection
    routeMode: conn.routeMode,
    chinaGeosite: conn.chinaGeosite,
    adBlock: conn.adBlock,
    cancelRequested: conn.cancelRequested,
    bridge: conn.bridge,
    buildProfileConfig: conn.buildProfileConfig,
    commitChain: conn.commitChain,
    setConnectionMode: conn.setConnectionMode,
    setRouteMode: conn.setRouteMode,
    setRuleToggle: conn.setRuleToggle,
    selectNode: conn.selectNode,
    releaseGuard: conn.releaseGuard,
    toggle: conn.toggle,
    bootstrap: conn.bootstrap,
    teardown: conn.teardown,
    // constants
    enableLogin,
    githubUrl,
    socialUrl,
    messengerUrl,
    regionCode,
    subscriptionHost,
    isNative: isNative(),
    isMac,
    isLinux,
    AUTOMATIC_NODE_ID,
  };
}

export type App = ReturnType<typeof createApp>;
let instance: App | null = null;

export function useApp(): App {
  return (instance ??= createApp());
}

export function resetApp(): void {
  instance = null;
}
