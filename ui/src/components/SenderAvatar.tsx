// The picture beside a sender: the domain's logo or the core's initials when sender logos are on
// and the core has answered, the page's own initials otherwise. Decorative: the name is beside it.
import { useEffect } from 'preact/hooks';
import { readerPrefs } from '../stores/settings';
import { avatarFor, requestAvatar } from '../stores/avatars';

export function localInitials(name: string, email: string): string {
  const src = name.trim() || email;
  const parts = src.split(/[\s@._]+/).filter(Boolean);
  return ((parts[0]?.[0] ?? '?') + (parts[1]?.[0] ?? '')).toUpperCase();
}

export function SenderAvatar({ email, name }: { email: string; name: string }) {
  const logos = readerPrefs.value.senderLogos;
  useEffect(() => {
    if (logos && email) requestAvatar(email, name);
  }, [logos, email, name]);
  const answer = logos ? avatarFor(email) : undefined;
  if (answer?.kind === 'logo') {
    return <img class="avatar avatar-logo" src={answer.dataUrl} alt="" aria-hidden="true" data-avatar="logo" />;
  }
  // A contact photo would be a remote address: the page never names one, so it draws initials.
  const text = answer?.kind === 'initials' ? answer.initials : localInitials(name, email);
  return <span class="avatar" aria-hidden="true" data-avatar={answer?.kind === 'initials' ? 'initials' : 'local'}>{text}</span>;
}
