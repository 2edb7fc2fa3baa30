// Actions that open the composer and the settings.
import { registerActions } from './actions';
import { detail, openId } from '../stores/thread';
import { messageFocus } from '../stores/ui';
import { openComposer } from '../stores/compose';
import { openReply, type ReplyKind } from '../stores/replies';
import { navigate } from '../stores/router';
import { requestSignOut } from '../stores/signOutFlow';

function reply(kind: ReplyKind) {
  return () => {
    const d = detail.value;
    if (!d || d.row.threadId !== openId.value) return;
    const m = d.messages[Math.min(messageFocus.value, d.messages.length - 1)] ?? d.messages[d.messages.length - 1];
    void openReply(kind, d, m);
  };
}

export function composeActions(): void {
  const inThread = () => detail.value !== null && detail.value.row.threadId === openId.value;
  registerActions([
    { id: 'compose', label: 'action.compose', run: () => void openComposer() },
    { id: 'reply', label: 'action.reply', available: inThread, run: reply('reply') },
    { id: 'replyAll', label: 'action.replyAll', available: inThread, run: reply('replyAll') },
    { id: 'forward', label: 'action.forward', available: inThread, run: reply('forward') },
    { id: 'goSettings', label: 'action.settings', run: () => navigate('/settings/accounts') },
    { id: 'signOut', label: 'signin.signOutAction', run: () => void requestSignOut() },
  ]);
}
