// An error sentence with the raw text under Details and an optional Retry.
import { useState } from 'preact/hooks';
import { humanize } from '../ipc/errors';
import type { ErrorTable } from '../i18n/errors';
import { t } from '../i18n';

export function ErrorBar({ error, table, onRetry, text }: { error: unknown; table?: ErrorTable; onRetry?: () => void; text?: string }) {
  const [open, setOpen] = useState(false);
  const h = humanize(error, table);
  return (
    <div class="error-bar" role="alert">
      <span>{text ?? h.text}</span>
      {onRetry && <button class="button" onClick={onRetry}>{t('common.retry')}</button>}
      <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>
      {open && <code class="detail" id="error-detail">{h.raw}</code>}
    </div>
  );
}
