import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { fakeNative } from './shellFixture';
import { isImportUrl, parseDeepLink } from '../src/lib/subscriptions/deepLink';
import { useSubscriptionsStore } from '../src/lib/stores/subscriptions';
import { useUiStore } from '../src/lib/stores/ui';
import { useCoreStore } from '../src/lib/settings/core';

const code16 = 'Ab3_-xyzABC12345';
const code64 = 'a'.repeat(64);
const sub = encodeURIComponent('https://sub.example/api?token=1');

describe('parseDeepLink', () => {
  it.each([
    // Own scheme: pages.
    ['zorvantel://open', { kind: 'open' }],
    ['zorvantel://settings/', { kind: 'settings' }],
    ['zorvantel://connect', { kind: 'connect' }],
    ['ZORVANTEL://nodes', { kind: 'nodes' }],
    ['zorvantel://Settings', null],
    ['zorvantel://settings/general', null],
    ['zorvantel://somewhere', null],
    // Own scheme: import codes of 16 to 64 characters, one parameter named code or token.
    [`zorvantel://subscription/import?code=${code16}`, { kind: 'import', code: code16 }],
    [`zorvantel://subscription/import/?token=${code64}`, { kind: 'import', code: code64 }],
    [`zorvantel://subscription/import?code=${code16.slice(1)}`, { kind: 'rejected' }],
    [`zorvantel://subscription/import?code=${code64}a`, { kind: 'rejected' }],
    ['zorvantel://subscription/import?code=abc', { kind: 'rejected' }],
    [`zorvantel://subscription/import?code=${code16.slice(0, 15)}!`, { kind: 'rejected' }],
    [`zorvantel://subscription/import?code=${code16}&utm=1`, { kind: 'rejected' }],
    [`zorvantel://subscription/import?code=${code16}&code=${code16}`, { kind: 'rejected' }],
    [`zorvantel://subscription/import?id=${code16}`, { kind: 'rejected' }],
    [`zorvantel://subscription/other?code=${code16}`, null],
    // Outside schemes: install-config with an acceptable address.
    [`clash://install-config?url=${sub}&name=%20Work%20`, { kind: 'importUrl', url: 'https://sub.example/api?token=1', name: 'Work' }],
    [`clash:install-config?url=${sub}`, { kind: 'importUrl', url: 'https://sub.example/api?token=1', name: '' }],
    [`clashmeta:INSTALL-CONFIG?url=${sub}`, { kind: 'importUrl', url: 'https://sub.example/api?token=1', name: '' }],
    [`clash:///install-config/?url=${sub}`, { kind: 'importUrl', url: 'https://sub.example/api?token=1', name: '' }],
    ['clash://install-config?url=http%3A%2F%2Flocalhost%3A8080%2Fs', { kind: 'importUrl', url: 'http://localhost:8080/s', name: '' }],
    ['clash://install-config?url=http%3A%2F%2F192.168.1.5%2Fs', { kind: 'rejected' }],
    ['clash://install-config?url=https%3A%2F%2Fme%40sub.example%2F', { kind: 'rejected' }],
    ['clash://install-config?url=ftp%3A%2F%2Fsub.example%2F', { kind: 'rejected' }],
    ['clash://install-config', { kind: 'rejected' }],
    [`clash://open?url=${sub}`, { kind: 'rejected' }],
    // Anything else is no deep link.
    ['https://sub.example/', null],
    ['mailto:someone@example.com', null],
    ['', null],
    ['zorvantel', null],
  ])('%j', (text, expected) => {
    expect(parseDeepLink(text)).toEqual(expected);
  });

  it.each([
    ['https://sub.example/a', true],
    ['http://localhost/a', true],
    ['http://127.0.0.1:9000/a', true],
    ['http://localhost.example/a', false],
    ['http://[::1]/a', false],
    ['https://user:pw@sub.example/a', false],
    ['https://:pw@sub.example/a', false],
    ['file:///etc/passwd', false],
    ['sub.example/a', false],
  ])('import address %j -> %j', (text, expected) => {
    expect(isImportUrl(text)).toBe(expected);
  });
});

describe('acceptDeepLinks', () => {
  it('opens pages, never connects, and ends on the subscriptions page with the import dialog for an install link', async () => {
    const native = fakeNative();
    const subs = useSubscriptionsStore();
    const tab = useUiStore().tab;
    await subs.acceptDeepLinks(['zorvantel://connect']);
    expect(get(tab)).toBe('connections');
    expect(native.commands()).not.toContain('connect');
    expect(native.transport.windowCalls).toContain('show');
    await subs.acceptDeepLinks(['zorvantel://settings', `clashmeta://install-config?url=${sub}&name=Work`]);
    expect(get(tab)).toBe('sub');
    expect(get(subs.state).importRequest).toEqual({ url: 'https://sub.example/api?token=1', name: 'Work' });
    expect(get(subs.state).importTarget).toEqual({ name: 'Work', host: 'sub.example' });
  });

  it('still handles every link of the list when bringing the window forward fails', async () => {
    const native = fakeNative();
    const win = native.transport.window;
    const show = win.show;
    win.show = async () => {
      win.show = show;
      throw 'plugin:window|show failed';
    };
    const subs = useSubscriptionsStore();
    await subs.acceptDeepLinks(['zorvantel://nodes', `clash://install-config?url=${sub}&name=Work`]);
    expect(get(useUiStore().tab)).toBe('sub');
    expect(get(subs.state).importRequest).toEqual({ url: 'https://sub.example/api?token=1', name: 'Work' });
    // The next list reveals the window again.
    await subs.acceptDeepLinks(['zorvantel://settings']);
    expect(native.transport.windowCalls).toContain('show');
    expect(get(useUiStore().tab)).toBe('settings');
  });

  it('tells the user about a rejected link, and a later import replaces an earlier request', async () => {
    fakeNative();
    const subs = useSubscriptionsStore();
    await subs.acceptDeepLinks([`zorvantel://subscription/import?code=${code16}`, `clash://install-config?url=${sub}`]);
    expect(get(subs.state).importRequest).toEqual({ url: 'https://sub.example/api?token=1', name: '' });
    await subs.acceptDeepLinks(['clash://install-config?url=http%3A%2F%2F10.0.0.1%2F', 'https://ignored.example/']);
    expect(useCoreStore().snapshot.message).toBe('deepLink.rejected');
    await subs.acceptDeepLinks([]);
    expect(get(useUiStore().tab)).toBe('sub');
  });
});
