// Above the list of a folder that waits out a fault (the sidebar marks it "!"): it can't be opened
// now (or, when the fault is one step of its sync's, what of it waits), what happened in words, the
// core's text under Details; the list below still shows what is stored of it.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { folderFaultWords, folderStepFault } from '../i18n/folderErrors';
import { findMailbox } from '../stores/accounts';

// The fault of the folder `mailboxId`, or null when it works (or is no folder).
export function folderFault(mailboxId: string | undefined): string | null {
  return mailboxId ? findMailbox(mailboxId)?.lastError ?? null : null;
}

export function FolderRefused({ fault }: { fault: string }) {
  const [open, setOpen] = useState(false);
  const why = folderFaultWords(fault);
  const step = folderStepFault(fault)?.step;
  const what = step === 'flags' ? 'list.folderFlagsWait' : step === 'listing' ? 'list.folderListingWaits' : 'list.folderRefused';
  return (
    <div class="folder-refused" role="alert" id="folder-refused">
      <strong>{t(what)}</strong>{' '}
      <span class="muted">{why && `${why} `}{t('list.folderRetries')}</span>{' '}
      <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>
      {open && <code class="detail">{fault}</code>}
    </div>
  );
}
