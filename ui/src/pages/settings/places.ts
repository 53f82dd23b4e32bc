// Cards of other parts of the client that the settings page shows at fixed places: the TUN service
// row, the LAN addresses, the LAN storage card, the shortcut settings and the update settings.
// Their modules register themselves here, so the page never changes when one is added; a place with
// nothing registered shows nothing.

import type { Component } from 'svelte';

export interface SettingsPlaceProps {
  /** The current locale (TUN service row, shortcuts). */
  locale?: string;
  /** Core store busy or connected (TUN service row). */
  disabled?: boolean;
  /** Text of the edited proxy port (LAN addresses). */
  port?: string;
  /** The edited network values differ from the saved ones (LAN addresses). */
  pending?: boolean;
  /** The platform is macOS (shortcuts). */
  isMac?: boolean;
}

export type SettingsPlace = 'general.lanStorage' | 'network.tunService' | 'network.lanAddresses' | 'shortcuts' | 'updates';

const places = new Map<SettingsPlace, Component<SettingsPlaceProps>>();

export function registerSettingsCard(place: SettingsPlace, card: Component<any>): void {
  places.set(place, card as Component<SettingsPlaceProps>);
}

export function settingsCard(place: SettingsPlace): Component<SettingsPlaceProps> | undefined {
  return places.get(place);
}

/** The value a committed test-concurrency field stores: rounded, 1 to 64, and 16 for zero or no number. */
export function concurrencyValue(input: string | number): number {
  const text = String(input).trim();
  const n = text === '' ? 0 : Number(text);
  if (!Number.isFinite(n) || n === 0) return 16;
  return Math.min(64, Math.max(1, Math.round(n)));
}
