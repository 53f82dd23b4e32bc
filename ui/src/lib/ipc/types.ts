// JSON shapes that cross the IPC boundary, as the native side writes them. Records owned by other
// areas (LAN, probes, connections) list the members the interface reads; the rest passes through.

export type ConnectionMode = 'system' | 'manual' | 'tun';
export type Phase =
  | 'IDLE'
  | 'PREPARING'
  | 'CONNECTING'
  | 'CONNECTED'
  | 'RECONNECTING'
  | 'DISCONNECTING'
  | 'FAILED';

export interface Snapshot {
  mode: string;
  phase: Phase | string;
  message: string;
  logs: string[];
  blocked: boolean;
  guarded: boolean;
  /** Remote rule sets the running core could not download yet; absent when there are none. */
  unavailableRuleSets?: string[];
}

export interface ProgressPayload {
  stage: string;
  elapsedMs: number;
}

export interface TunSettings {
  stack: 'mixed' | 'system' | 'gvisor' | 'corvelay-tun' | string;
  mtu: number;
  strictRoute: boolean;
  ipv6: boolean;
  ipv6Chosen?: boolean;
  autoRedirect: boolean;
  routeExclude: string[];
  killSwitch?: boolean;
  dnsMode?: string;
  dnsRemote?: string;
  dnsDomestic?: string;
}

export interface NetworkSettings {
  proxyPort: number;
  allowLan: boolean;
  tun?: TunSettings;
}

export interface Conflict {
  port: number;
  token: string;
  listeners: { pid: number; name: string }[];
}

export type AppPolicy = 'direct' | 'block' | 'proxy' | 'inherit';

export interface PolicyResult {
  policies: Record<string, Exclude<AppPolicy, 'inherit'>>;
  applied: boolean;
  closed: number;
}

export interface SubscriptionDownload {
  raw: string;
  userinfo: string | null;
}

export interface ImportedRules {
  [member: string]: unknown;
}

export interface DelayResult {
  delay: number;
  [member: string]: unknown;
}

export interface SpeedResult {
  mbps: number;
  [member: string]: unknown;
}

export interface SpeedProgress {
  mbps: number;
  [member: string]: unknown;
}

export interface UnlockReport {
  [member: string]: unknown;
}

export interface ServiceStatus {
  ready: boolean;
  running: boolean;
  outdated: boolean;
  message: string;
}

export interface ShortcutConfig {
  enabled: boolean;
  showWindow: string;
  toggleConnection: string;
  toggleRoute: string;
}

export interface ShortcutStatus {
  config: ShortcutConfig;
  registered: boolean;
  error: string | null;
}

export interface UpdateOffer {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

// One event of an update's download, for the handle `rid`.
export type UpdateDownloadEvent =
  | { rid: number; event: 'Started'; data: { contentLength: number | null } }
  | { rid: number; event: 'Progress'; data: { chunkLength: number } };

// LAN transfer records.
export interface DiscoveredDevice {
  alias: string;
  fingerprint: string;
  address: string;
  port: number;
  deviceType: string | null;
  trusted: boolean;
}

export interface IncomingRequestView {
  taskId: string;
  peerAlias: string;
  files: { name: string; size: number }[];
  totalSize: number;
  text: string | null;
}

export interface TransferTask {
  id: string;
  direction: string;
  peerAlias: string;
  peerFingerprint: string;
  fileName: string;
  size: number;
  state: string;
  savePath: string | null;
}

export interface TransferProgress {
  taskId: string;
  bytesDone: number;
  bytesTotal: number;
  speedBps: number;
  etaSecs: number | null;
}

export interface HistoryRow {
  id: string;
  direction: string;
  peerAlias: string;
  peerFingerprint: string;
  fileName: string;
  size: number;
  state: string;
  finishedAt: number | null;
  savePath: string | null;
  text: string | null;
}

export interface PairRequestView {
  requestId: string;
  peerAlias: string;
  peerFingerprint: string;
}

export interface LocalDeviceView {
  alias: string;
  fingerprint: string;
  deviceType: string;
  port: number;
  ip: string | null;
}

export interface LanSettingsView {
  alias: string;
  discoverable: boolean;
  acceptIncoming: boolean;
  autoAcceptTrusted: boolean;
  defaultSaveDir: string;
  maxConcurrent: number;
}

export interface TrustedRow {
  fingerprint: string;
  alias: string;
  platform: string | null;
  autoAccept: boolean;
}

/** One private IPv4 address of a local network interface. */
export interface LanAddress {
  interface: string;
  ip: string;
}

export type TraySnapshot = Record<string, unknown>;
