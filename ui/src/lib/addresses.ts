// Recipient texts as the composer keeps them: a bare address or "Name <address>".

const ADDR = /^[^\s@<>(),;:"[\]\\]+@[^\s@<>(),;:"[\]\\]+\.[^\s@<>(),;:"[\]\\.]+$/;

// The address inside a recipient text, or null when there is none that looks valid.
export function addressOf(entry: string): string | null {
  const text = entry.trim();
  const angle = text.match(/<([^<>]*)>\s*$/);
  const addr = (angle ? angle[1] : text).trim();
  return ADDR.test(addr) ? addr : null;
}

export function isValidRecipient(entry: string): boolean {
  return addressOf(entry) !== null;
}

// A display name needs quotes when it holds characters that have a meaning in a header.
export function formatRecipient(name: string, email: string): string {
  const n = name.trim().replace(/[\r\n]+/g, ' ');
  if (!n || n.toLowerCase() === email.toLowerCase()) return email;
  const quoted = /[,;:<>@()[\]"\\.]/.test(n) ? `"${n.replace(/(["\\])/g, '\\$1')}"` : n;
  return `${quoted} <${email}>`;
}

// Splits typed or pasted text into recipient entries at commas and semicolons outside quotes
// and angle brackets.
export function splitRecipients(text: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quote = false;
  let angle = false;
  for (const ch of text) {
    if (ch === '"') quote = !quote;
    else if (!quote && ch === '<') angle = true;
    else if (!quote && ch === '>') angle = false;
    if (!quote && !angle && (ch === ',' || ch === ';' || ch === '\n')) {
      if (cur.trim()) out.push(cur.trim());
      cur = '';
      continue;
    }
    cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

export function sameAddress(a: string, b: string): boolean {
  return a.trim().toLowerCase() === b.trim().toLowerCase();
}
