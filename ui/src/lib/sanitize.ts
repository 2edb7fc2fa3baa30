// Mail HTML → a srcdoc document for a sandboxed iframe. DOMPurify strips anything active; remote
// images lose their address until the user allows them (the CSP blocks them a second time);
// cid: images become data URLs; tracking pixels (1×1) are dropped even when images are allowed.
import DOMPurify from 'dompurify';

export interface SanitizeOptions {
  imagesAllowed: boolean;
  // Content-ID (without angle brackets) → data URL of the inline part.
  cidImages?: Record<string, string>;
}

export interface SanitizedMail {
  srcdoc: string;
  // Remote images held back (0 when images are allowed).
  blockedImages: number;
}

export const REMOTE_SRC_ATTR = 'data-tevra-remote-src';

const FORBID_TAGS = [
  'script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'input', 'button', 'textarea',
  'select', 'option', 'base', 'meta', 'link', 'noscript', 'template', 'portal', 'audio', 'video', 'source', 'track',
];
const FORBID_ATTR = ['srcset', 'action', 'formaction', 'ping', 'background', 'poster', 'lowsrc', 'dynsrc'];

export function cspFor(imagesAllowed: boolean): string {
  const img = imagesAllowed ? "img-src data: blob: https: http:" : 'img-src data: blob:';
  return `default-src 'none'; style-src 'unsafe-inline'; ${img}`;
}

function isRemote(url: string): boolean {
  return /^\s*(https?:)?\/\//i.test(url);
}

function isPixel(img: Element): boolean {
  const dim = (name: string): number | null => {
    const attr = img.getAttribute(name);
    if (attr !== null && /^\s*\d+(px)?\s*$/.test(attr)) return parseInt(attr, 10);
    const style = img.getAttribute('style') ?? '';
    const m = style.match(new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*(\\d+)px`, 'i'));
    return m ? parseInt(m[1], 10) : null;
  };
  const w = dim('width');
  const h = dim('height');
  return (w !== null && w <= 1) || (h !== null && h <= 1);
}

function safeHref(href: string): string | null {
  const v = href.trim();
  if (/^(https?:|mailto:)/i.test(v)) return v;
  if (v.startsWith('#')) return null;
  return null;
}

// Remote url(...) inside style attributes: removed unless images are allowed (the CSP would
// block them anyway; removing them keeps the request from being attempted at all).
function stripRemoteCssUrls(style: string): string {
  return style.replace(/url\(\s*(['"]?)\s*(?:https?:)?\/\/[^)]*\)/gi, 'none');
}

export function sanitizeMailHtml(html: string, opts: SanitizeOptions): SanitizedMail {
  const purify = DOMPurify();
  const clean = purify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    WHOLE_DOCUMENT: false,
    ADD_TAGS: ['style'],
    FORCE_BODY: true,
  }) as string;
  // Second pass over an inert template: the rules this page adds (images, links, styles), and
  // the forbidden elements and handlers once more, so no single pass has to be perfect.
  const template = document.createElement('template');
  template.innerHTML = clean;
  const root = template.content;
  const blocked = rewrite(root, opts);
  const body = template.innerHTML;
  const srcdoc =
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${cspFor(opts.imagesAllowed)}">` +
    '<style>html,body{margin:0;padding:0;background:#fff;color:#1a1a1a;font:14px/1.5 system-ui,sans-serif;' +
    'overflow-wrap:anywhere}html{overflow-y:hidden}body{padding:16px}img{max-width:100%;height:auto}' +
    // Links are followed through the page's own overlay (see MailBody); here they take no clicks.
    'a[href]{pointer-events:none}' +
    'blockquote{margin:0 0 0 8px;padding-left:8px;border-left:2px solid #ccc}</style>' +
    `</head><body>${body}</body></html>`;
  return { srcdoc, blockedImages: blocked };
}

function rewrite(root: DocumentFragment, opts: SanitizeOptions): number {
  let blocked = 0;
  const cid = opts.cidImages ?? {};
  root.querySelectorAll(FORBID_TAGS.join(',')).forEach((el) => el.remove());
  for (const el of Array.from(root.querySelectorAll('*'))) {
    for (const attr of Array.from(el.attributes)) {
      const name = attr.name.toLowerCase();
      if (name.startsWith('on') || FORBID_ATTR.includes(name) || /^\s*(javascript|vbscript|data):/i.test(attr.value) && name !== 'src') {
        el.removeAttribute(attr.name);
      }
    }
    const style = el.getAttribute('style');
    if (style !== null && !opts.imagesAllowed) el.setAttribute('style', stripRemoteCssUrls(style));
  }
  if (!opts.imagesAllowed) {
    root.querySelectorAll('style').forEach((st) => (st.textContent = stripRemoteCssUrls(st.textContent ?? '')));
  }
  root.querySelectorAll('a[href], area[href]').forEach((a) => {
    if (safeHref(a.getAttribute('href') ?? '') === null) a.removeAttribute('href');
    a.removeAttribute('target');
    a.setAttribute('rel', 'noopener noreferrer');
  });
  root.querySelectorAll('img').forEach((img) => {
    const src = (img.getAttribute('src') ?? '').trim();
    if (isPixel(img)) {
      img.remove();
      return;
    }
    if (/^cid:/i.test(src)) {
      const id = decodeURIComponent(src.slice(4)).replace(/^<|>$/g, '');
      if (cid[id]) img.setAttribute('src', cid[id]);
      else img.removeAttribute('src');
    } else if (isRemote(src)) {
      if (!opts.imagesAllowed) {
        blocked++;
        img.removeAttribute('src');
        img.setAttribute(REMOTE_SRC_ATTR, src);
      }
    } else if (!/^data:image\//i.test(src)) {
      img.removeAttribute('src');
    }
  });
  return blocked;
}

// The host a link's visible text names, when it looks like an address ("example.com", "https://…").
export function hostNamedByText(text: string): string | null {
  const m = text.trim().match(/^(?:https?:\/\/)?((?:[a-z0-9-]+\.)+[a-z]{2,})(?:[/:?#]\S*)?$/i);
  return m ? m[1].toLowerCase() : null;
}

export function hostOf(url: string): string | null {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return null;
  }
}

// What a click on a link inside a mail body does.
export type LinkAction =
  | { kind: 'external'; url: string; warnHost: string | null }
  | { kind: 'mailto'; url: string }
  | { kind: 'ignore' };

export function linkAction(href: string | null, text: string): LinkAction {
  if (!href) return { kind: 'ignore' };
  if (/^mailto:/i.test(href)) return { kind: 'mailto', url: href };
  if (!/^https?:/i.test(href)) return { kind: 'ignore' };
  const named = hostNamedByText(text);
  const actual = hostOf(href);
  const mismatch = named !== null && actual !== null && named !== actual && !actual.endsWith(`.${named}`);
  return { kind: 'external', url: href, warnHost: mismatch ? actual : null };
}
