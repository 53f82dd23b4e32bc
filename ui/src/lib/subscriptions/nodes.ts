// Node selection over an engine configuration: which selector is the main one, the selector
// path down to a node, and setting the defaults along it (or an automatic URL-test choice).

import { isObject, keyError, type JsonObject } from './errors';
import { CONNECTIVITY_URL } from './settings';
/** What node selection needs of a node record. */
export interface NodeRef {
  id: string;
  agentOnline: boolean;
}

import { AUTOMATIC_NODE_ID } from '../stores/ui';

export { AUTOMATIC_NODE_ID };
export const AUTO_TAG = '__vesmark_auto__';

const outboundsOf = (config: JsonObject): JsonObject[] =>
  Array.isArray(config.outbounds) ? config.outbounds.filter(isObject) : [];

function byTag(config: JsonObject): Map<string, JsonObject> {
  const m = new Map<string, JsonObject>();
  for (const o of outboundsOf(config)) if (typeof o.tag === 'string' && !m.has(o.tag)) m.set(o.tag, o);
  return m;
}

/** For subscription profiles the node id is the outbound tag. */
export function nodeTag(id: string, _external = true): string {
  return id;
}

export function effectiveChain(chain: readonly string[], selected: string): string[] {
  return chain.length >= 2 && (selected === '' || selected === chain[chain.length - 1]) ? [...chain] : [];
}

export function mainSelector(config: JsonObject): JsonObject | undefined {
  const tags = byTag(config);
  const route = isObject(config.route) ? config.route : {};
  let name: unknown;
  const rules: unknown[] = Array.isArray(route.rules) ? route.rules : [];
  for (const r of rules) {
    if (!isObject(r) || typeof r.outbound !== 'string') continue;
    const keys = Object.keys(r).filter((k) => k !== 'outbound');
    if (keys.length === 0 || (keys.length === 1 && keys[0] === 'action' && r.action === 'route')) {
      name = r.outbound;
      break;
    }
  }
  if (name === undefined) name = typeof route.final === 'string' && route.final !== '' ? route.final : 'select';
  const named = tags.get(name as string);
  if (named?.type === 'selector') return named;
  const select = tags.get('select');
  return select?.type === 'selector' ? select : undefined;
}

const members = (o: JsonObject | undefined): string[] =>
  o && Array.isArray(o.outbounds) ? o.outbounds.filter((m: unknown): m is string => typeof m === 'string') : [];

/** (selector, member) pairs from the innermost selector listing the node out to the main selector. */
export function selectorPath(config: JsonObject, tag: string): [string, string][] {
  const main = mainSelector(config);
  const tags = byTag(config);
  const walk = (sel: JsonObject, onPath: Set<string>): [string, string][] | null => {
    // A selector that lists the node itself wins over a deeper path through an earlier member.
    if (members(sel).includes(tag)) return [[sel.tag as string, tag]];
    for (const m of members(sel)) {
      const inner = tags.get(m);
      if (inner?.type === 'selector' && !onPath.has(m)) {
        const found = walk(inner, new Set([...onPath, m]));
        if (found) return [...found, [sel.tag, m]];
      }
    }
    return null;
  };
  const path = main ? walk(main, new Set([main.tag])) : null;
  if (!path) throw keyError('subscriptions.selectedNodeMissing');
  return path;
}

function reachable(config: JsonObject, tag: string): boolean {
  try {
    selectorPath(config, tag);
    return true;
  } catch {
    return false;
  }
}

export function applyNodeSelection(
  config: JsonObject,
  nodeId: string,
  nodes: readonly NodeRef[],
  external = true,
): [string, string][] {
  const tags = byTag(config);
  if (nodeId !== AUTOMATIC_NODE_ID) {
    const path = selectorPath(config, nodeTag(nodeId, external));
    for (const [sel, member] of path) tags.get(sel)!.default = member;
    return path;
  }
  const main = mainSelector(config);
  if (!main) throw keyError('subscriptions.selectedNodeMissing');
  const online = nodes
    .filter((n) => n.agentOnline)
    .map((n) => nodeTag(n.id, external))
    .filter((t) => reachable(config, t));
  if (online.length === 0) throw keyError('nodes.noneAvailable');
  if (tags.has(AUTO_TAG)) throw keyError('error.subscriptionTagAuto');
  config.outbounds.push({
    type: 'urltest',
    tag: AUTO_TAG,
    outbounds: online,
    url: CONNECTIVITY_URL,
    interval: '3m',
    tolerance: 50,
    idle_timeout: '30m',
    interrupt_exist_connections: false,
  });
  main.outbounds = [AUTO_TAG, ...members(main)];
  main.default = AUTO_TAG;
  return [[main.tag, AUTO_TAG]];
}

/** The node to select when a profile is activated. */
export function initialNode(config: JsonObject, remembered: string, nodes: readonly NodeRef[]): string {
  if (remembered === AUTOMATIC_NODE_ID) return remembered;
  const ids = new Set(nodes.map((n) => n.id));
  if (remembered && ids.has(remembered) && reachable(config, remembered)) return remembered;
  const main = mainSelector(config);
  const tags = byTag(config);
  if (main) {
    const seen = new Set<string>();
    let cur: JsonObject | undefined = main;
    while (cur && !seen.has(cur.tag)) {
      seen.add(cur.tag);
      const next: string | undefined = typeof cur.default === 'string' ? cur.default : members(cur)[0];
      if (next === undefined) break;
      if (ids.has(next)) return next;
      const o = tags.get(next);
      cur = o?.type === 'selector' ? o : undefined;
    }
    const visited = new Set<string>([main.tag]);
    const firstReached = (sel: JsonObject): string | undefined => {
      for (const m of members(sel)) {
        if (ids.has(m)) return m;
        const o = tags.get(m);
        if (o?.type === 'selector' && !visited.has(m)) {
          visited.add(m);
          const found = firstReached(o);
          if (found) return found;
        }
      }
      return undefined;
    };
    const first = firstReached(main);
    if (first) return first;
  }
  return remembered;
}
