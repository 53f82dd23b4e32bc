import { describe, expect, it } from 'vitest';
import { articlesFor, filterArticles, helpTopics, HELP_ARTICLES } from '../src/pages/help/articles';
import { concurrencyValue } from '../src/pages/settings/places';
import { translate } from '../src/lib/i18n/translate';

const ids = (locale: string, topic: string, search: string) =>
  filterArticles(articlesFor(locale), topic, search, locale).map((a) => a.id);

describe('help search', () => {
  it('holds twelve articles in their order, each with both languages filled', () => {
    expect(HELP_ARTICLES.map((a) => a.id)).toEqual([
      'webrtc', 'runtime-logs', 'start', 'refresh', 'latency', 'mode', 'tun', 'routes', 'connections', 'network', 'notices', 'privacy',
    ]);
    for (const a of HELP_ARTICLES) {
      for (const text of [a.title, a.titleEn, a.body, a.bodyEn]) expect(text.trim()).not.toBe('');
      expect(a.body.includes('Vesmark') || a.bodyEn.includes('Vesmark')).toBe(false);
    }
    expect(HELP_ARTICLES.find((a) => a.id === 'tun')!.bodyEn.split('\n')).toHaveLength(2);
  });

  it.each([
    ['en', 'all', 'udp', ['webrtc']],
    ['en', 'all', 'UDP', ['webrtc']],
    ['en', 'all', 'gnome', ['mode']],
    ['en', 'all', ' TUN service ', ['tun']],
    ['en', 'all', 'dev.vesmark.client', ['runtime-logs']],
    ['en', 'all', '', HELP_ARTICLES.map((a) => a.id)],
    ['en', 'Subscriptions & nodes', '', ['start', 'refresh', 'latency']],
    ['en', 'Settings & privacy', 'tray', ['notices']],
    ['en', 'Connection & TUN', 'no such text', []],
    // Every locale but English works on the Chinese texts.
    ['ja', 'all', 'udp', ['webrtc']],
    ['ja', 'all', 'gnome', ['mode']],
    ['zh-CN', '设置与隐私', '托盘', ['notices']],
    ['de', 'all', 'tun 服务', ['tun']],
    ['fr', 'all', 'gnome', ['mode']],
    ['ru', 'Connection & TUN', '', []],
  ])('%s / %s / %j', (locale, topic, search, expected) => {
    expect(ids(locale, topic, search)).toEqual(expected);
  });

  it('offers all and then the categories in order of first appearance', () => {
    expect(helpTopics(articlesFor('en'))).toEqual(['all', 'Connection & TUN', 'Settings & privacy', 'Subscriptions & nodes']);
    expect(helpTopics(articlesFor('ko'))).toEqual(['all', '连接与 TUN', '设置与隐私', '订阅与节点']);
  });

  it('counts with the one and many forms', () => {
    expect(translate('en', 'help.countOne')).toBe('1 article');
    expect(translate('en', 'help.count', { count: 0 })).toBe('0 articles');
  });
});

describe('test concurrency field', () => {
  it.each([
    ['0', 16],
    ['', 16],
    ['abc', 16],
    ['100', 64],
    ['-3', 1],
    ['2.6', 3],
    ['2.5', 3],
    ['1', 1],
    ['64', 64],
    [' 8 ', 8],
  ])('%j stores %d', (input, expected) => {
    expect(concurrencyValue(input)).toBe(expected);
  });
});
