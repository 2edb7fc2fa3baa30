import { describe, expect, it } from 'vitest';
import { splitQuote, utf8OffsetToIndex } from './quoteSplit';

const bytes = (s: string) => new TextEncoder().encode(s).length;

describe('UTF-8 byte offset to string index', () => {
  // [text, byte offset, index]
  const cases: [string, number, number | null][] = [
    ['plain ascii', 5, 5],
    ['Zażółć gęślą jaźń', bytes('Zażółć'), 'Zażółć'.length],
    ['Zażółć gęślą jaźń', bytes('Zażółć gęślą jaźń'), 'Zażółć gęślą jaźń'.length],
    ['日本語のテキスト', bytes('日本語'), 3],
    ['👍 fine 👍', bytes('👍 fine '), '👍 fine '.length],
    // Inside "ż" (two bytes): its end.
    ['żaba', 1, 1],
    // Inside the emoji's surrogate pair: after both halves.
    ['👍x', 2, 2],
    ['short', 6, null],
    ['ąę', 5, null],
    ['x', -1, null],
    ['x', 0.5, null],
  ];
  it.each(cases)('%s at byte %d is index %s', (text, offset, index) => {
    expect(utf8OffsetToIndex(text, offset)).toBe(index);
  });
});

describe('splitting off the quote', () => {
  const own = 'Cześć Anno,\nzgadzam się — środa o 10:00 mi pasuje.\nPozdrawiam, Łukasz\n\n';
  const quote = '> Czy środa ci pasuje?\n> Anna\n';
  const text = own + quote;

  it('cuts a Polish reply where the byte offset says, whole own part and whole quote', () => {
    expect(splitQuote(text, bytes(own))).toEqual({ own, quote });
  });

  it('leaves nothing to fold without an offset, at the start or at or past the end', () => {
    expect(splitQuote(text, null)).toBeNull();
    expect(splitQuote(text, 0)).toBeNull();
    expect(splitQuote(text, bytes(text))).toBeNull();
    expect(splitQuote(text, bytes(text) + 10)).toBeNull();
  });
});
