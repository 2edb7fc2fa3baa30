// The core says where a message's quoted part begins as a byte offset into the UTF-8 form of its
// text (or of its HTML, when it has one); JavaScript strings count UTF-16 code units, so the
// offset is converted before the body is cut.

function utf8Length(codePoint: number): number {
  return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

// The string index where `bytes` UTF-8 bytes of `s` end; an offset inside a character moves to the
// character's end. Null when `s` is shorter than that.
export function utf8OffsetToIndex(s: string, bytes: number): number | null {
  if (!Number.isInteger(bytes) || bytes < 0) return null;
  let counted = 0;
  let i = 0;
  while (counted < bytes) {
    if (i >= s.length) return null;
    const cp = s.codePointAt(i)!;
    counted += utf8Length(cp);
    i += cp > 0xffff ? 2 : 1;
  }
  return i;
}

export interface QuoteSplit {
  own: string;
  quote: string;
}

// The sender's own part and the quoted rest; null when nothing is left to fold (no offset, an
// offset at the start, at or past the end).
export function splitQuote(s: string, quoteOffset: number | null): QuoteSplit | null {
  if (quoteOffset === null) return null;
  const cut = utf8OffsetToIndex(s, quoteOffset);
  if (cut === null || cut <= 0 || cut >= s.length) return null;
  return { own: s.slice(0, cut), quote: s.slice(cut) };
}
