// What the nodes page shows for a search: the matching nodes, whether that narrows the list, and
// whether the automatic entry stays.

export interface FilterableNode {
  name: string;
  region: string;
  protocol: string;
}

export interface NodeFilter<T> {
  nodes: T[];
  /** The query narrows the list (a query that matches every node does not). */
  filtering: boolean;
  showAutomatic: boolean;
}

/**
 * Filters by name, translated region label and protocol. `label` translates a message key;
 * `automaticLabel` is the translated name of the automatic entry.
 */
export function filterNodes<T extends FilterableNode>(
  sorted: readonly T[],
  query: string,
  label: (key: string) => string,
  automaticLabel: string,
): NodeFilter<T> {
  const q = query.trim().toLowerCase();
  if (q === '') return { nodes: [...sorted], filtering: false, showAutomatic: true };
  const nodes = sorted.filter((n) => `${n.name} ${label(n.region)} ${label(n.protocol)}`.toLowerCase().includes(q));
  return {
    nodes,
    filtering: nodes.length < sorted.length,
    showAutomatic: automaticLabel.toLowerCase().includes(q) || 'auto'.includes(q),
  };
}

/** Moves the item at `from` to `to`, shifting the others. */
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  if (from === to || from < 0 || to < 0 || from >= out.length || to >= out.length) return out;
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

/** The role label of a hop in a chain being edited. */
export function hopRole(index: number, length: number): string {
  if (length < 2) return 'chain.node';
  if (index === 0) return 'chain.entry';
  if (index === length - 1) return 'chain.exit';
  return 'chain.relay';
}
