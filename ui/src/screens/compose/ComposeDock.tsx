// The composers, docked bottom-right over every mail screen.
import { useEffect } from 'preact/hooks';
import { composers } from '../../stores/compose';
import { watchMailto } from '../../stores/replies';
import { Composer } from './Composer';
import './compose.css';

export function ComposeDock() {
  useEffect(() => watchMailto(), []);
  const list = composers.value;
  if (list.length === 0) return null;
  return (
    <div class="compose-dock">
      {list.map((c) => <Composer key={c.key} c={c} />)}
    </div>
  );
}
