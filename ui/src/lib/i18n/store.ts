// The store "i18n": the interface language, kept in local storage.

import { derived, get, type Readable } from 'svelte/store';
import { persistedState } from '../settings/persisted';
import { isLocale, type Locale } from './dictionaries';
import { makeTranslator, translate, type Translator } from './translate';

export interface I18nState {
  locale: Locale;
}

function createI18nStore() {
  const state = persistedState<I18nState>('vesmark.i18n', { locale: 'en' }, ['locale']);
  const locale: Readable<Locale> = derived(state, (s) => s.locale);
  const { t, tx } = makeTranslator(() => get(state).locale);
  /** A translator that re-renders when the locale changes: `$translator(key)`. */
  const translator: Readable<Translator> = derived(state, (s): Translator => (m, v) => translate(s.locale, m, v));
  return {
    state,
    locale,
    translator,
    t,
    tx,
    setLocale(code: string) {
      state.update((s) => ({ ...s, locale: isLocale(code) ? code : 'en' }));
    },
  };
}

export type I18nStore = ReturnType<typeof createI18nStore>;
let instance: I18nStore | null = null;

export function useI18nStore(): I18nStore {
  return (instance ??= createI18nStore());
}

/** Drops the shared instance (tests). */
export function resetI18nStore(): void {
  instance = null;
}
