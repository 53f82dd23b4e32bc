// One search matcher for the log table and the connections table: literal or regular-expression
// queries, optional whole-word and case-sensitive matching, in Unicode mode.

import type { SearchOptions } from '../components/helpers';

export interface SearchMatcher {
  error: boolean;
  matches: (text: string) => boolean;
}

// Only the syntax characters and "/": Unicode mode refuses every other escape, "\-" among them.
const SPECIAL = /[.*+?^${}()|[\]\\/]/g;

export function createSearchMatcher(query: string, options: SearchOptions): SearchMatcher {
  const q = query.trim();
  if (q === '') return { error: false, matches: () => true };
  let source = options.regex ? q : q.replace(SPECIAL, '\\$&');
  // A word edge in the Unicode sense: not preceded or followed by a letter, digit or "_".
  if (options.wholeWord) source = `(?<![\\p{L}\\p{N}_])(?:${source})(?![\\p{L}\\p{N}_])`;
  let re: RegExp;
  try {
    re = new RegExp(source, options.caseSensitive ? 'u' : 'iu');
  } catch {
    return { error: true, matches: () => false };
  }
  return { error: false, matches: (text) => re.test(text) };
}
