// A message body. HTML goes through the sanitiser into a sandboxed srcdoc frame (no scripts, no
// forms, no popups, no top navigation); clicks inside it are intercepted. Plain text follows the theme.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { sanitizeMailHtml, linkAction } from '../lib/sanitize';
import { system } from '../ipc/mail';
import { t } from '../i18n';
import { Dialog } from '../components/Dialog';
import { openMailto } from '../stores/replies';
import { splitQuote } from '../lib/quoteSplit';

export const FRAME_SANDBOX = 'allow-same-origin';

interface LinkBox {
  href: string;
  text: string;
  rects: { x: number; y: number; w: number; h: number }[];
}

// Scripts never run in the mail frame, and WebKit does not call the page's listeners on a
// document that may not run scripts, so clicks can't be caught inside it. The frame's links take
// no pointer events; the page lays a transparent link of its own over each one and handles those.
function measureLinks(d: Document): LinkBox[] {
  return Array.from(d.querySelectorAll('a[href]')).map((a) => ({
    href: a.getAttribute('href') ?? '',
    text: (a.textContent ?? '').trim(),
    rects: Array.from(a.getClientRects()).map((r) => ({ x: r.left, y: r.top, w: r.width, h: r.height })),
  }));
}

// The "•••" that shows or hides a message's quoted part.
function QuoteToggle({ shown, onToggle }: { shown: boolean; onToggle: () => void }) {
  return (
    <button class="quote-toggle" aria-expanded={shown} aria-label={t(shown ? 'reader.hideQuoted' : 'reader.quoted')}
      title={t(shown ? 'reader.hideQuoted' : 'reader.quoted')} onClick={onToggle}>•••</button>
  );
}

export function HtmlBody({ html, quoteOffset = null, imagesAllowed, cidImages, title }: {
  html: string; quoteOffset?: number | null; imagesAllowed: boolean; cidImages: Record<string, string>; title: string;
}) {
  const [showQuote, setShowQuote] = useState(false);
  // Folded, the frame holds the sender's own part only; the parser closes what the cut left open.
  const split = useMemo(() => splitQuote(html, quoteOffset), [html, quoteOffset]);
  const shown = split && !showQuote ? split.own : html;
  const frame = useRef<HTMLIFrameElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(120);
  // Mail laid out wider than the reader (fixed-width tables) gets its natural width and scrolls
  // sideways inside the card, with the link overlays, instead of being cut off. Null: the card's width.
  const [width, setWidth] = useState<number | null>(null);
  const widthRef = useRef<number | null>(null);
  const [links, setLinks] = useState<LinkBox[]>([]);
  const [warn, setWarn] = useState<{ url: string; host: string } | null>(null);
  const doc = useMemo(() => sanitizeMailHtml(shown, { imagesAllowed, cidImages }), [shown, imagesAllowed, cidImages]);

  useEffect(() => {
    const el = frame.current;
    if (!el) return;
    // Layout settles as images arrive; measure on load, on resize and a while after.
    let lastLinks = '';
    const measure = () => {
      const d = el.contentDocument;
      if (!d || d.URL !== 'about:srcdoc' || !d.body) return;
      setHeight(Math.min(20000, Math.max(60, d.documentElement.scrollHeight)));
      const natural = d.documentElement.scrollWidth;
      if (widthRef.current === null && natural > el.clientWidth + 1) {
        widthRef.current = Math.min(natural, 4000);
        setWidth(widthRef.current);
      }
      const found = measureLinks(d);
      const key = JSON.stringify(found);
      if (key !== lastLinks) {
        lastLinks = key;
        setLinks(found);
      }
    };
    el.addEventListener('load', measure);
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    // The card changed width: measure the natural width afresh at the card's own.
    let cardWidth = wrap.current?.clientWidth ?? 0;
    const cardRo = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
      const now = wrap.current?.clientWidth ?? 0;
      if (now === cardWidth) return;
      cardWidth = now;
      widthRef.current = null;
      setWidth(null);
    }) : null;
    if (wrap.current) cardRo?.observe(wrap.current);
    let ticks = 0;
    const timer = setInterval(() => {
      measure();
      if (++ticks > 40) clearInterval(timer);
    }, 250);
    measure();
    return () => {
      el.removeEventListener('load', measure);
      ro?.disconnect();
      cardRo?.disconnect();
      clearInterval(timer);
    };
  }, [doc.srcdoc]);

  const follow = (link: LinkBox) => {
    const act = linkAction(link.href, link.text);
    if (act.kind === 'external') {
      if (act.warnHost) setWarn({ url: act.url, host: act.warnHost });
      else void system.openExternalUrl(act.url).catch(() => undefined);
    } else if (act.kind === 'mailto') openMailto(act.url);
  };

  return (
    <>
      <div class="mail-frame-wrap" ref={wrap}>
        <iframe
          ref={frame}
          class="mail-frame"
          title={title}
          sandbox={FRAME_SANDBOX}
          srcdoc={doc.srcdoc}
          style={{ height: `${height}px`, width: width === null ? '100%' : `${width}px` }}
          referrerpolicy="no-referrer"
        />
        {links.flatMap((link, i) =>
          link.rects.map((r, j) => (
            <a
              key={`${i}-${j}`}
              class="link-overlay"
              href={link.href}
              data-href={link.href}
              title={link.href}
              aria-label={link.text || link.href}
              tabIndex={j === 0 ? 0 : -1}
              style={{ left: `${r.x}px`, top: `${r.y}px`, width: `${r.w}px`, height: `${r.h}px` }}
              onClick={(e) => {
                e.preventDefault();
                follow(link);
              }}
            />
          )),
        )}
      </div>
      {split && <QuoteToggle shown={showQuote} onToggle={() => setShowQuote(!showQuote)} />}
      {warn && (
        <Dialog title={t('reader.open')} onClose={() => setWarn(null)}>
          <p>{t('reader.otherHost', { host: warn.host })}</p>
          <p class="muted break">{warn.url}</p>
          <div class="form-actions">
            <button class="button" onClick={() => setWarn(null)}>{t('common.cancel')}</button>
            <button class="button primary" onClick={() => { void system.openExternalUrl(warn.url).catch(() => undefined); setWarn(null); }}>{t('reader.open')}</button>
          </div>
        </Dialog>
      )}
    </>
  );
}

export function TextBody({ text, quoteOffset }: { text: string; quoteOffset: number | null }) {
  const [showQuote, setShowQuote] = useState(false);
  const split = useMemo(() => splitQuote(text, quoteOffset), [text, quoteOffset]);
  if (!split) return <div class="text-body">{text}</div>;
  return (
    <div class="text-body">
      {split.own}
      <QuoteToggle shown={showQuote} onToggle={() => setShowQuote(!showQuote)} />
      {showQuote && <div class="quoted">{split.quote}</div>}
    </div>
  );
}
