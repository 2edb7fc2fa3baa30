// "View source": the raw message (first 4 MiB) in a monospace modal.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { Dialog } from '../components/Dialog';
import { sourceOf } from '../stores/ui';
import { mail } from '../ipc/mail';
import { ErrorBar } from '../components/ErrorBar';
import { READER_ERRORS } from '../i18n/errors';

export function SourceView() {
  const target = sourceOf.value!;
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    mail.rawMessage(target.threadId, target.message).then(setText, setError);
  }, [target.threadId, target.message.id]);
  return (
    <Dialog title={t('action.source')} onClose={() => (sourceOf.value = null)} wide>
      {error !== null && <ErrorBar error={error} table={READER_ERRORS} />}
      {text === null && error === null && <div class="spinner" aria-label={t('common.loading')} />}
      {text !== null && (
        <>
          <button class="button small" onClick={() => void navigator.clipboard?.writeText(text)}>{t('source.copy')}</button>
          <pre class="source" tabIndex={0}>{text}</pre>
        </>
      )}
    </Dialog>
  );
}
