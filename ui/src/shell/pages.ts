// Which page the main content area shows for a tab. Pages register themselves here, so adding a
// page is one line in its own module and the shell never changes.

import type { Component } from 'svelte';

// The properties a page may receive: the connections page gets the locale and the node names,
// the help page the locale and a back handler.
export interface PageProps {
  locale?: string;
  'node-names'?: Record<string, string>;
  onback?: () => void;
}

const pages = new Map<string, Component<PageProps>>();

export function registerPage(tab: string, page: Component<any>): void {
  pages.set(tab, page as Component<PageProps>);
}

const NAMED = new Set(['home', 'nodes', 'sub', 'connections', 'logs', 'network', 'lan', 'settings']);

/** The page of a tab; any tab other than the eight named ones shows the help page. */
export function pageFor(tab: string): Component<PageProps> | undefined {
  return pages.get(NAMED.has(tab) ? tab : 'help');
}

export function isNamedTab(tab: string): boolean {
  return NAMED.has(tab);
}
