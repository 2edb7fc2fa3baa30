// IMAP folder names travel in modified UTF-7 ("Entw&APw-rfe"); people read them decoded
// ("Entwürfe"). Ids keep the raw form; only what is shown is decoded. A name that is not valid
// modified UTF-7 (or was decoded already) is shown as it stands.
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,';

function decodeRun(run: string): string | null {
  let bits = 0;
  let value = 0;
  const units: number[] = [];
  for (const ch of run) {
    const n = B64.indexOf(ch);
    if (n < 0) return null;
    value = (value << 6) | n;
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      units.push((value >> bits) & 0xffff);
    }
  }
  // Left-over bits must be zero padding, fewer than a whole base64 digit's worth of a unit.
  if (bits >= 6 || (value & ((1 << bits) - 1)) !== 0 || units.length === 0) return null;
  for (let i = 0; i < units.length; i++) {
    const u = units[i];
    if (u >= 0xd800 && u <= 0xdbff) {
      const next = units[i + 1];
      if (next === undefined || next < 0xdc00 || next > 0xdfff) return null;
      i++;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return null;
    }
  }
  return String.fromCharCode(...units);
}

export function decodeMailboxName(name: string): string {
  if (!name.includes('&')) return name;
  let out = '';
  let i = 0;
  while (i < name.length) {
    const amp = name.indexOf('&', i);
    if (amp < 0) {
      out += name.slice(i);
      break;
    }
    out += name.slice(i, amp);
    const end = name.indexOf('-', amp + 1);
    if (end < 0) return name;
    const run = name.slice(amp + 1, end);
    if (run === '') {
      out += '&';
    } else {
      const text = decodeRun(run);
      if (text === null) return name;
      out += text;
    }
    i = end + 1;
  }
  return out;
}
