import { useState } from 'preact/hooks';
import { toasts, dismissToast, type Toast } from '../stores/toasts';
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

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((x) => <ToastView key={x.id} toast={x} />)}
    </div>
  );
}
