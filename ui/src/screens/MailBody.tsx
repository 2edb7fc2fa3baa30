// A message body. HTML goes through the sanitiser into a sandboxed srcdoc frame (no scripts, no
// forms, no popups, no top navigation); clicks inside it are intercepted. Plain text follows the theme.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { sanitizeMailHtml, linkAction } from '../lib/sanitize';
import { system } from '../ipc/mail';
import { t } from '../i18n';
import { Dialog } from '../components/Dialog';

export const FRAME_SANDBOX = 'allow-same-origin';

export function HtmlBody({ html, imagesAllowed, cidImages, title }: {
  html: string; imagesAllowed: boolean; cidImages: Record<string, string>; title: string;
}) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(120);
  const [warn, setWarn] = useState<{ url: string; host: string } | null>(null);
  const doc = useMemo(() => sanitizeMailHtml(html, { imagesAllowed, cidImages }), [html, imagesAllowed, cidImages]);

  useEffect(() => {
    const el = frame.current;
    if (!el) return;
    const onLoad = () => {
      const d = el.contentDocument;
      if (!d) return;
      const fit = () => setHeight(Math.min(20000, Math.max(60, d.documentElement.scrollHeight)));
      fit();
      d.querySelectorAll('img').forEach((img) => img.addEventListener('load', fit));
      d.addEventListener('click', (e) => {
        const a = (e.target as Element).closest?.('a');
        if (!a) return;
        e.preventDefault();
        const act = linkAction(a.getAttribute('href'), a.textContent ?? '');
        if (act.kind === 'external') {
          if (act.warnHost) setWarn({ url: act.url, host: act.warnHost });
          else void system.openExternalUrl(act.url).catch(() => undefined);
        }
        // mailto: opens the composer once it exists; anything else is ignored.
      });
    };
    el.addEventListener('load', onLoad);
    return () => el.removeEventListener('load', onLoad);
  }, [doc.srcdoc]);

  return (
    <>
      <iframe
        ref={frame}
        class="mail-frame"
        title={title}
        sandbox={FRAME_SANDBOX}
        srcdoc={doc.srcdoc}
        style={{ height: `${height}px` }}
        referrerpolicy="no-referrer"
      />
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
  const cut = quoteOffset !== null && quoteOffset > 0 && quoteOffset < text.length ? quoteOffset : text.length;
  return (
    <div class="text-body">
      {text.slice(0, cut)}
      {cut < text.length && (
        showQuote ? <div class="quoted">{text.slice(cut)}</div> : (
          <button class="quote-toggle" aria-label={t('reader.quoted')} title={t('reader.quoted')} onClick={() => setShowQuote(true)}>•••</button>
        )
      )}
    </div>
  );
}
