// Failures of the subscription code travel as Error objects whose message is a message key, or
// the encoded text of a key with values, so every caller can show them through `translate`.

import { encodeMessage, makeMessage, type MessageValues } from '../i18n/message';

export const RULE_UNSUPPORTED = 'error.subscriptionRuleUnsupported';

export function keyError(key: string, values?: MessageValues): Error {
  return new Error(values ? encodeMessage(makeMessage(key, values)) : key);
}

/** A refusal of something the conversion cannot express without changing its meaning. */
export function refusal(detail: string): Error {
  return keyError(RULE_UNSUPPORTED, { detail });
}

/** The message of any thrown value: an Error's message, a rejected IPC string, or the fallback. */
export function errorText(e: unknown, fallback = 'common.unknown'): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e !== '') return e;
  return fallback;
}

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type JsonObject = { [k: string]: any };

export function isObject(v: unknown): v is JsonObject {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

export function deepCopy<T>(v: T): T {
  return v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T);
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function isSafeInteger(v: unknown): v is number {
  return typeof v === 'number' && Number.isSafeInteger(v);
}

/** A URL text that parses with scheme http or https. */
export function isHttpUrl(text: unknown): boolean {
  if (typeof text !== 'string') return false;
  try {
    const u = new URL(text);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.host !== '';
  } catch {
    return false;
  }
}
