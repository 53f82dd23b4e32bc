// Facts fixed when the page loads: whether it runs inside the desktop shell, the operating system,
// and the build-time settings (text values from the build environment, trimmed).

import { shellTransport } from './ipc/transport';

function detectPlatform(): 'linux' | 'macos' | 'windows' {
  const ua = typeof navigator === 'undefined' ? '' : `${navigator.userAgent} ${navigator.platform ?? ''}`;
  if (/Mac/i.test(ua) && !/Linux/i.test(ua)) return 'macos';
  if (/Win/i.test(ua)) return 'windows';
  return 'linux';
}

export const platform = detectPlatform();
export const isMac = platform === 'macos';
export const isLinux = platform === 'linux';
export function isNative(): boolean {
  return shellTransport() !== undefined;
}

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
const setting = (name: string, fallback = '') => (env[name] ?? '').trim() || fallback;

export const enableLogin = false;
export const githubUrl = setting('VITE_GITHUB_URL');
export const socialUrl = setting('VITE_SOCIAL_URL');
export const messengerUrl = setting('VITE_MESSENGER_URL');
export const connectivityCheckUrl = setting('VITE_CONNECTIVITY_CHECK_URL', 'https://www.gstatic.com/generate_204');
export const ruleSetMirror = setting('VITE_RULE_SET_MIRROR');
export const stunServer = setting('VITE_STUN_SERVER', 'stun:stun.l.google.com:3478');
export const leakTestSite = setting('VITE_LEAK_TEST_SITE');

/** The host name of a URL text, or "" when it does not parse as one. */
export function subscriptionHost(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}
