// The composers, docked bottom-right over every mail screen; a reply to the conversation the
// reader shows sits in the reader, below it.
import { useEffect } from 'preact/hooks';
import { composers } from '../../stores/compose';
import { watchMailto } from '../../stores/replies';
import { Composer } from './Composer';
import { replyHost } from '../../stores/ui';
import './compose.css';

export function ComposeDock() {
  useEffect(() => watchMailto(), []);
  const host = replyHost.value;
  const list = composers.value.filter((c) => c.threadId === null || c.threadId !== host);
  if (list.length === 0) return null;
  return (
    <div class="compose-dock">
      {list.map((c) => <Composer key={c.key} c={c} />)}
    </div>
  );
}
