// The user's custom tabs in the inbox tab strip, after the built-in ones.
import { classifyItems } from '../../stores/settings';
import { countFor } from '../../stores/counts';
import { route, setQuery } from '../../stores/router';
import { countKey } from '../../lib/views';
import type { ViewIn } from '../../ipc/types';

export function customTabs(): { id: string; name: string }[] {
  return classifyItems.value
    .filter((i) => i.kind === 'custom_tab')
    .slice(0, 3)
    .map((i) => {
      const v = i.value as { id?: string; name?: string };
      return { id: v.id ?? i.id, name: v.name || '…' };
    });
}

export function CustomTabButtons({ v }: { v: ViewIn }) {
  const current = route.value.query.tab;
  return (
    <>
      {customTabs().map((c, i) => {
        const key = `custom:${c.id}`;
        const n = countFor(countKey(v, { kind: 'custom', customTabId: c.id }));
        return (
          <button key={key} role="tab" aria-selected={current === key} class={`tab${current === key ? ' active' : ''}`}
            aria-keyshortcuts={`${i + 4}`} title={`${c.name} (${i + 4})`}
            onClick={() => setQuery({ tab: key, t: undefined })}>
            {c.name}{n > 0 && <span class="count">{n}</span>}
          </button>
        );
      })}
    </>
  );
}
