// Printing the open conversation. The core answers once the print has ended: a failed one (no
// printer, a file that can't be written) comes back as print_failed, said in words here.
import { system } from '../ipc/mail';
import { humanize } from '../ipc/errors';
import { showToast } from './toasts';

export async function printConversation(): Promise<void> {
  try {
    await system.printPage();
  } catch (e) {
    const h = humanize(e);
    showToast({ kind: 'error', text: h.text, detail: h.raw });
  }
}
