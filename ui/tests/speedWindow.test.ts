import { describe, expect, it } from 'vitest';
import { rateText } from '../src/speed/rate';

describe('speed window rate text', () => {
  it.each([
    [0, '0 B/s'],
    [-5, '0 B/s'],
    [Number.NaN, '0 B/s'],
    [1023.4, '1023 B/s'],
    [1024, '1.0 KB/s'],
    [10_239, '10.0 KB/s'],
    [10_240, '10 KB/s'],
    [1024 * 1024 - 1, '1024 KB/s'],
    [1024 * 1024, '1.0 MB/s'],
    [5.25 * 1024 * 1024, '5.3 MB/s'],
    [2 * 1024 ** 3, '2.0 GB/s'],
  ])('%d bytes per second read %s', (bytes, text) => {
    expect(rateText(bytes)).toBe(text);
  });
});
