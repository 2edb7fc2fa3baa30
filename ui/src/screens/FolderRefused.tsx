// Above the list of a folder the server refuses (the sidebar marks it "!"): it can't be opened now,
// in the server's words; the list below still shows what is stored of it.
import { t } from '../i18n';
import { findMailbox } from '../stores/accounts';

// The server's own words in a folder's fault ("SELECT refused: [UNAVAILABLE] …"), else the fault as it stands.
export function serverWords(fault: string): string {
  const m = fault.match(/^[A-Z][A-Z .]*? refused: (.+)$/s);
  return m ? m[1] : fault;
}

// The fault of the folder `mailboxId`, or null when it works (or is no folder).
export function folderFault(mailboxId: string | undefined): string | null {
  return mailboxId ? findMailbox(mailboxId)?.lastError ?? null : null;
}

export function FolderRefused({ fault }: { fault: string }) {
  return (
    <div class="folder-refused" role="alert" id="folder-refused">
      <strong>{t('list.folderRefused')}</strong> <span class="muted">{t('list.folderRefusedWords', { words: serverWords(fault) })}</span>
    </div>
  );
}
