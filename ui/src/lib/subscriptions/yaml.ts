// The one YAML reader of the subscription code. Subscriptions come from strangers, so alias
// expansion is capped (a "billion laughs" document fails instead of eating memory), and parse
// errors are discarded: a share-link list that is not valid YAML still reads as a plain string.

import { parseDocument } from 'yaml';

export const YAML_ALIAS_LIMIT = 50;

/** The document's value; throws only when the reader itself gives up (for example too many aliases). */
export function readYaml(text: string): unknown {
  const doc = parseDocument(text, { uniqueKeys: false, prettyErrors: false });
  return doc.toJS({ maxAliasCount: YAML_ALIAS_LIMIT });
}

/** Like readYaml, but any YAML error is a failure. */
export function readYamlStrict(text: string): unknown {
  const doc = parseDocument(text, { prettyErrors: false });
  if (doc.errors.length > 0) throw doc.errors[0];
  return doc.toJS({ maxAliasCount: YAML_ALIAS_LIMIT });
}
