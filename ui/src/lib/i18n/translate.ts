// The one resolver from a message to the text of a locale. Keys not in the dictionaries, plain
// text and native error texts that are no message pass through unchanged, so nothing the native
// side says is ever lost in translation.

import { dictionaries, isKnownKey, isLocale, type Locale } from './dictionaries';
import { isMessageObject, type Message, type MessageObject, type MessageValues } from './message';

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const MESSAGE_PREFIX = '{"key":"';

/** The message object of a compact message JSON text, or null when the text is none. */
export function decodeMessage(text: string): MessageObject | null {
  if (!text.startsWith(MESSAGE_PREFIX)) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== 'object') return null;
  const { key, values } = parsed as { key?: unknown; values?: unknown };
  if (typeof key !== 'string' || !isKnownKey(key)) return null;
  const ok = values && typeof values === 'object' && !Array.isArray(values);
  return ok ? { key, values: values as MessageValues } : { key };
}

function valueText(locale: string, value: unknown): string {
  if (typeof value === 'number') return String(value);
  if (value === null || value === undefined || value === '') return '';
  if (typeof value === 'string' || isMessageObject(value)) return translate(locale, value);
  return String(value);
}

function fill(locale: string, key: string, values: MessageValues | undefined): string {
  // A damaged stored locale must not break every text; English is the neutral choice.
  const dict = dictionaries[isLocale(locale) ? locale : ('en' satisfies Locale)];
  const text = dict.get(key) ?? key;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    values && Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined
      ? valueText(locale, values[name])
      : whole,
  );
}

export function translate(locale: string, message: Message | null | undefined, values?: MessageValues): string {
  if (message === null || message === undefined || message === '') return '';
  if (typeof message !== 'string') {
    if (!isMessageObject(message)) return String(message);
    const merged = { ...(message.values ?? {}), ...(values ?? {}) };
    return translate(locale, message.key, merged);
  }
  if (!isKnownKey(message)) {
    const decoded = decodeMessage(message);
    return decoded ? fill(locale, decoded.key, decoded.values) : message;
  }
  return fill(locale, message, values);
}

export type Translator = (message: Message | null | undefined, values?: MessageValues) => string;

/** `t` and `tx` bound to a locale source; they are the same function, named by use. */
export function makeTranslator(getLocale: () => string): { t: Translator; tx: Translator } {
  const fn: Translator = (message, values) => translate(getLocale(), message, values);
  return { t: fn, tx: fn };
}
