import { describe, expect, it } from 'vitest';
import { sanitizeMailHtml, cspFor, linkAction, REMOTE_SRC_ATTR } from './sanitize';

function body(html: string, imagesAllowed = false, cidImages: Record<string, string> = {}) {
  const out = sanitizeMailHtml(html, { imagesAllowed, cidImages });
  const doc = new DOMParser().parseFromString(out.srcdoc, 'text/html');
  return { out, doc, text: out.srcdoc.slice(out.srcdoc.indexOf('<body>')) };
}

describe('sanitiser', () => {
  it.each([
    ['script', '<p>a</p><script>alert(1)</script>'],
    ['event handler', '<img src="data:image/png;base64,AA" onerror="alert(1)"><p onclick="alert(1)">x</p>'],
    ['javascript link', '<a href="javascript:alert(1)">x</a><a href=" JaVaScRiPt:alert(1)">y</a>'],
    ['data link', '<a href="data:text/html,<script>alert(1)</script>">x</a>'],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=https://evil.example">'],
    ['base', '<base href="https://evil.example/">'],
    ['form', '<form action="https://evil.example"><input name=a><button>go</button></form>'],
    ['svg script', '<svg><script>alert(1)</script><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>'],
    ['iframe and object', '<iframe src="https://evil.example"></iframe><object data="x.swf"></object><embed src="x">'],
    ['link stylesheet', '<link rel="stylesheet" href="https://evil.example/a.css">'],
  ])('removes %s', (_name, html) => {
    const { text } = body(html);
    expect(text).not.toMatch(/<script|onerror|onclick|javascript:|<meta|<base|<form|<input|<iframe|<object|<embed|<link|evil\.example|data:text/i);
  });

  it('keeps remote images from loading until allowed, and says so in the CSP', () => {
    const html = '<img src="https://img.example/a.png" srcset="https://img.example/b.png 2x"><div style="background:url(https://img.example/c.png)">x</div>';
    const blocked = body(html);
    expect(blocked.out.blockedImages).toBe(1);
    expect(blocked.text).not.toContain('https://img.example/b.png');
    expect(blocked.text).not.toContain('url(https://img.example/c.png)');
    expect(blocked.doc.querySelector('img')!.getAttribute('src')).toBeNull();
    expect(blocked.doc.querySelector('img')!.getAttribute(REMOTE_SRC_ATTR)).toBe('https://img.example/a.png');
    expect(blocked.out.srcdoc).toContain(cspFor(false));
    expect(cspFor(false)).not.toMatch(/https:|http:/);

    const allowed = body(html, true);
    expect(allowed.out.blockedImages).toBe(0);
    expect(allowed.doc.querySelector('img')!.getAttribute('src')).toBe('https://img.example/a.png');
    expect(allowed.out.srcdoc).toContain("img-src data: blob: https: http:");
    expect(allowed.text).not.toContain('srcset');
  });

  it('puts the CSP first in the document, ahead of any mail content', () => {
    const { out } = body('<style>@import url(https://evil.example/x.css)</style><p>x</p>');
    expect(out.srcdoc.indexOf('Content-Security-Policy')).toBeLessThan(out.srcdoc.indexOf('<body>'));
    expect(cspFor(true)).toContain("default-src 'none'");
  });

  it('drops 1×1 tracking images even when images are allowed', () => {
    for (const pixel of ['<img src="https://t.example/p.gif" width="1" height="1">', '<img src="https://t.example/p.gif" style="width:1px;height:1px">']) {
      expect(body(pixel, true).doc.querySelector('img')).toBeNull();
    }
  });

  it('rewrites cid: images to their data URL and drops unknown ones', () => {
    const { doc } = body('<img src="cid:logo@x" alt="l"><img src="cid:missing@x" alt="m">', false, { 'logo@x': 'data:image/png;base64,AAAA' });
    const [known, unknown] = [...doc.querySelectorAll('img')];
    expect(known.getAttribute('src')).toBe('data:image/png;base64,AAAA');
    expect(unknown.getAttribute('src')).toBeNull();
  });

  it.each([
    ['https://example.com/a', 'Read more', { kind: 'external', url: 'https://example.com/a', warnHost: null }],
    ['https://evil.example/login', 'www.mybank.com', { kind: 'external', url: 'https://evil.example/login', warnHost: 'evil.example' }],
    ['https://news.mybank.com/x', 'mybank.com', { kind: 'external', url: 'https://news.mybank.com/x', warnHost: null }],
    ['mailto:a@b.example', 'write', { kind: 'mailto', url: 'mailto:a@b.example' }],
    ['file:///etc/passwd', 'x', { kind: 'ignore' }],
    [null, 'x', { kind: 'ignore' }],
  ])('a click on %s', (href, text, expected) => {
    expect(linkAction(href, text)).toEqual(expected);
  });
});
