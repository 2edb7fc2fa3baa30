import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { toasts, dismissToast, type Toast } from '../stores/toasts';
import { composers } from '../stores/compose';
import { replyHost } from '../stores/ui';
import { placeToasts } from './toastPlace';
import { t } from '../i18n';
import { settleFocus } from '../keyboard/focus';

function ToastView({ toast }: { toast: Toast }) {
  const [open, setOpen] = useState(false);
  return (
    <div class={`toast toast-${toast.kind}`} role={toast.kind === 'error' ? 'alert' : 'status'}>
      <span class="toast-text">{toast.text}</span>
      {toast.action && (
        <button class="link-button" onClick={() => { toast.action!.run(); dismissToast(toast.id); settleFocus(); }}>
          {toast.action.label}
        </button>
      )}
      {toast.detail && (
        <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>
      )}
      <button class="icon-button" aria-label={t('common.close')} onClick={() => { dismissToast(toast.id); settleFocus(); }}>×</button>
      {open && toast.detail && <code class="detail">{toast.detail}</code>}
    </div>
  );
}

// Puts the toasts where no composer is (toastPlace.ts), again whenever the window, a composer or
// the toasts change size, and when a reply in the reader scrolls.
function placeBesideComposers(el: HTMLElement): void {
  const avoid = [...document.querySelectorAll('[data-composer]')]
    .map((c) => c.getBoundingClientRect())
    .filter((r) => r.width > 0 && r.bottom > 0 && r.top < window.innerHeight);
  const spot = placeToasts(window.innerWidth, window.innerHeight, el.getBoundingClientRect().height, avoid);
  el.style.left = `${spot.left}px`;
  el.style.bottom = `${spot.bottom}px`;
  el.style.width = `${spot.width}px`;
  el.style.justifyItems = spot.align;
}

export function Toasts() {
  const ref = useRef<HTMLDivElement>(null);
  const shown = toasts.value;
  // Read so that a composer opening, closing or moving between the dock and the reader places the
  // toasts again.
  const open = composers.value.length;
  const host = replyHost.value;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || shown.length === 0) return;
    let frame = 0;
    const place = () => {
      frame = 0;
      placeBesideComposers(el);
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(place);
    };
    place();
    // A composer drawn after this render (a reply in the reader) is found on the next frame.
    soon();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(soon) : null;
    ro?.observe(el);
    document.querySelectorAll('[data-composer]').forEach((c) => ro?.observe(c));
    window.addEventListener('resize', soon);
    document.addEventListener('scroll', soon, { capture: true, passive: true });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      ro?.disconnect();
      window.removeEventListener('resize', soon);
      document.removeEventListener('scroll', soon, { capture: true });
    };
  }, [shown, open, host]);
  return (
    <div ref={ref} class="toasts" aria-live="polite">
      {shown.map((x) => <ToastView key={x.id} toast={x} />)}
    </div>
  );
}
