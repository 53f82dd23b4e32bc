import { describe, expect, it } from 'vitest';
import { translate, decodeMessage } from '../src/lib/i18n/translate';
import { encodeMessage, makeMessage } from '../src/lib/i18n/message';
import { dictionaries } from '../src/lib/i18n/dictionaries';

const en = (k: string) => dictionaries.en.get(k)!;

describe('translate', () => {
  it.each([
    ['a bare key', 'status.idle', undefined, 'Disconnected'],
    ['a key with a number value', 'native.proxyPortUnavailable', { port: 2080 }, 'Proxy port 2080 is already in use'],
    ['a placeholder without a value stays', 'native.proxyPortUnavailable', undefined, 'Proxy port {port} is already in use'],
    ['a value that is a key is translated', 'log.connectionState', { state: 'status.connected' }, 'Connection state: Connected'],
    ['plain text values are inserted unchanged', 'native.openFailed', { error: 'No such file' }, 'The link could not be opened: No such file'],
    ['the number 42 is written as 42', 'nodes.switchedTo', { name: 42 }, 'Selected 42'],
    ['null and empty values become empty', 'native.openFailed', { error: null }, 'The link could not be opened: '],
    ['values nest through message objects', 'native.tunGuardBlocking', { error: makeMessage('native.coreCrashed', { status: 9 }) }, 'The core exited unexpectedly: 9 (the kill switch is blocking network access)'],
    ['an unknown text passes unchanged', 'Connection refused (os error 111)', undefined, 'Connection refused (os error 111)'],
    ['a placeholder of inherited name is not filled from the prototype', 'native.openFailed', {}, 'The link could not be opened: {error}'],
  ])('%s', (_name, message, values, want) => {
    expect(translate('en', message, values as Record<string, unknown> | undefined)).toBe(want);
  });

  it('decodes message JSON from the native side', () => {
    expect(translate('en', 'native.openFailed')).toBe(en('native.openFailed'));
    expect(translate('en', '{"key":"native.openFailed","values":{"error":"boom"}}')).toBe(
      'The link could not be opened: boom',
    );
    // Values of the call do not apply to decoded message JSON.
    expect(translate('en', '{"key":"native.openFailed"}', { error: 'x' })).toBe(en('native.openFailed'));
    // JSON for a key we do not know, a JSON text in another shape, or broken JSON: shown as is.
    for (const text of ['{"key":"native.nope","values":{}}', '{ "key":"status.idle"}', '{"key":"status.idle"', '{"key":"status.idle","values":[1]}']) {
      expect(translate('en', text)).toBe(text === '{"key":"status.idle","values":[1]}' ? 'Disconnected' : text);
    }
    expect(decodeMessage('{"key":"status.idle","values":[1]}')).toEqual({ key: 'status.idle' });
  });

  it('lets extra values override those of a message object and answers empty for nothing', () => {
    const m = makeMessage('native.proxyStarted', { address: '127.0.0.1', port: 1 });
    expect(translate('en', m, { port: 2080 })).toBe('Proxy started on mixed port 127.0.0.1:2080');
    expect(translate('en', '')).toBe('');
    expect(translate('en', null)).toBe('');
  });

  it('uses the locale of the call, English for a damaged locale, and English rule-set texts in ja', () => {
    expect(translate('zh-CN', 'status.idle')).toBe('未连接');
    expect(translate('xx', 'status.idle')).toBe('Disconnected');
    expect(translate('ja', 'customRules.tooLarge')).toBe(en('customRules.tooLarge'));
    expect(translate('ja', 'settings.portInvalid')).not.toBe(en('settings.portInvalid'));
    expect(translate('zh-CN', 'customRules.tooLarge')).not.toBe(en('customRules.tooLarge'));
  });
});

describe('encodeMessage', () => {
  it.each([
    ['text unchanged', 'plain', 'plain'],
    ['object with values', makeMessage('native.openFailed', { error: 'e' }), '{"key":"native.openFailed","values":{"error":"e"}}'],
    ['object with empty values', makeMessage('native.openFailed', {}), 'native.openFailed'],
    ['object without values', makeMessage('status.idle'), 'status.idle'],
  ])('%s', (_n, m, want) => {
    expect(encodeMessage(m)).toBe(want);
    expect(translate('en', encodeMessage(m))).toBe(translate('en', m));
  });
});
