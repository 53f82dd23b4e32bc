// A message is what the interface shows in words before it is translated: a bare key, plain text,
// the compact JSON text of a message object (as the native side sends it), or the object itself.

export type MessageValues = Record<string, unknown>;
export interface MessageObject {
  key: string;
  values?: MessageValues;
}
export type Message = string | MessageObject;

export function makeMessage(key: string, values?: MessageValues): MessageObject {
  return { key, values };
}

export function isMessageObject(m: unknown): m is MessageObject {
  return !!m && typeof m === 'object' && typeof (m as MessageObject).key === 'string';
}

/** The text form of a message, for places where it has to travel as text. */
export function encodeMessage(m: Message): string {
  if (typeof m === 'string') return m;
  const values = m.values;
  if (values && typeof values === 'object' && Object.keys(values).length > 0) {
    return JSON.stringify({ key: m.key, values });
  }
  return m.key;
}
