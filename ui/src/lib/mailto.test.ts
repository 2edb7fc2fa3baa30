import { describe, it, expect } from 'vitest';
import { parseMailto } from './mailto';
import { addressOf, formatRecipient, splitRecipients } from './addresses';

describe('mailto links', () => {
  it.each([
    ['mailto:a@x.org', { to: ['a@x.org'], subject: '' }],
    ['mailto:a@x.org,b@y.org?subject=Hi%20there', { to: ['a@x.org', 'b@y.org'], subject: 'Hi there' }],
    ['MAILTO:?to=a@x.org&cc=c@x.org&bcc=d@x.org', { to: ['a@x.org'], cc: ['c@x.org'], bcc: ['d@x.org'] }],
    ['mailto:a@x.org?body=line1%0D%0Aline2', { body: 'line1\nline2' }],
    // A plus is a plus in mailto, not a space.
    ['mailto:a+tag@x.org?subject=1+1', { to: ['a+tag@x.org'], subject: '1+1' }],
    // Headers other than the known ones cannot be injected, and a subject stays one line.
    ['mailto:a@x.org?subject=a%0D%0ABcc:%20evil@x.org&X-Evil=1', { subject: 'a Bcc: evil@x.org', bcc: [] }],
    ['mailto:a@x.org?subject=%E0%A4%A', { subject: '%E0%A4%A' }],
  ])('%s', (url, expected) => {
    expect(parseMailto(url)).toMatchObject(expected);
  });

  it('refuses other schemes', () => {
    expect(parseMailto('https://x.org')).toBeNull();
  });
});

describe('recipient texts', () => {
  it.each([
    ['a@x.org', 'a@x.org'],
    ['Ada <ada@x.org>', 'ada@x.org'],
    ['"Lovelace, Ada" <ada@x.org>', 'ada@x.org'],
    ['ada', null],
    ['ada@x', null],
    ['a b@x.org', null],
    ['<>', null],
  ])('%s has address %s', (entry, addr) => {
    expect(addressOf(entry)).toBe(addr);
  });

  it('quotes names that hold header characters', () => {
    expect(formatRecipient('Lovelace, Ada', 'ada@x.org')).toBe('"Lovelace, Ada" <ada@x.org>');
    expect(formatRecipient('Ada', 'ada@x.org')).toBe('Ada <ada@x.org>');
    expect(formatRecipient('', 'ada@x.org')).toBe('ada@x.org');
  });

  it('splits at separators outside quotes and brackets', () => {
    expect(splitRecipients('"B, A" <a@x.org>; c@x.org,\n d@x.org')).toEqual(['"B, A" <a@x.org>', 'c@x.org', 'd@x.org']);
  });
});
