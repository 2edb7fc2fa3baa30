// Above the list of a folder that waits out a fault (the sidebar marks it "!"): it can't be opened
// now (or, when the fault is one step of its sync's, what of it waits), what happened in words, the
// core's text under Details; the list below still shows what is stored of it. "Try now" asks the core
// to try a folder that can't be opened at once, and the banner says what came of it: it goes once the
// folder works, or says the folder still can't be opened. A step waits out its own delay: the folder
// works meanwhile, so there is nothing to open now.
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { folderFaultWords, folderStepFault } from '../i18n/folderErrors';
import { LIST_ERRORS } from '../i18n/errors';
import { humanize } from '../ipc/errors';
import { findMailbox } from '../stores/accounts';
import { folderTry, forgetFolderTry, tryFolderNow } from '../stores/folderTry';

// The fault of the folder `mailboxId`, or null when it works (or is no folder).
export function folderFault(mailboxId: string | undefined): string | null {
  return mailboxId ? findMailbox(mailboxId)?.lastError ?? null : null;
}

export function FolderRefused({ mailboxId, fault }: { mailboxId: string; fault: string }) {
  const [open, setOpen] = useState(false);
  // Once unmounted: a change made while the banner unmounts would draw it again.
  useEffect(() => () => queueMicrotask(() => forgetFolderTry(mailboxId)), [mailboxId]);
  const why = folderFaultWords(fault);
  const details = (
    <>
      <button class="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>{t('common.details')}</button>
      {open && <code class="detail">{fault}</code>}
    </>
  );
  const step = folderStepFault(fault)?.step;
  if (step) {
    const what = step === 'flags' ? 'list.folderFlagsWait' : 'list.folderListingWaits';
    return (
      <div class="folder-refused" role="alert" id="folder-refused">
        <strong>{t(what)}</strong>{' '}
        <span class="muted">{why && `${why} `}{t('list.folderRetries')}</span>{' '}
        {details}
      </div>
    );
  }
  const box = findMailbox(mailboxId);
  const tried = box ? folderTry(box) : { kind: 'none' as const };
  const said = tried.kind === 'trying' ? t('list.folderTrying')
    : tried.kind === 'still' ? `${t('list.folderStillHeld')} ${t('list.folderRetries')}`
    : tried.kind === 'refused' ? t('list.folderTryFailed', { reason: humanize(tried.error, LIST_ERRORS).text })
    : t('list.folderRetries');
  return (
    <div class="folder-refused" role="alert" id="folder-refused">
      <strong>{t('list.folderRefused')}</strong>{' '}
      <span class="muted">{why && `${why} `}<span class="folder-try" data-try={tried.kind}>{said}</span></span>{' '}
      {/* Kept while a try runs, so the focus stays on it. */}
      {box && (
        <button class="link-button" id="folder-try-now" aria-disabled={tried.kind === 'trying'}
          onClick={() => tried.kind !== 'trying' && void tryFolderNow(box)}>{t('list.folderTryNow')}</button>
      )}{' '}
      {details}
    </div>
  );
}
