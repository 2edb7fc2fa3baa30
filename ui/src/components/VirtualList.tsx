// A fixed-row-height virtual list: only the rows in view (plus an overscan) are in the DOM.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';

export const OVERSCAN = 10;

interface Props<T> {
  items: T[];
  rowHeight: number;
  renderRow: (item: T, index: number) => ComponentChildren;
  // Called with the first and last index in view (debounced by the caller).
  onRange?: (first: number, last: number) => void;
  // The index that must stay in view (keyboard focus). Its row stays on the page when scrolled
  // away, so the list's aria-activedescendant always names an element.
  keepInView?: number;
  listProps?: Record<string, unknown>;
}

export function VirtualList<T>({ items, rowHeight, renderRow, onRange, keepInView, listProps }: Props<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(800);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 800);
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  useEffect(() => {
    const el = ref.current;
    if (!el || keepInView === undefined || keepInView < 0) return;
    const top = keepInView * rowHeight;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + rowHeight - el.clientHeight;
  }, [keepInView, rowHeight]);

  const firstVisible = Math.floor(scrollTop / rowHeight);
  const lastVisible = Math.min(items.length - 1, Math.ceil((scrollTop + height) / rowHeight));
  const first = Math.max(0, firstVisible - OVERSCAN);
  const last = Math.min(items.length - 1, lastVisible + OVERSCAN);

  useEffect(() => {
    onRange?.(firstVisible, lastVisible);
  }, [firstVisible, lastVisible, items.length]);

  const indices: number[] = [];
  for (let i = first; i <= last; i++) indices.push(i);
  if (keepInView !== undefined && keepInView >= 0 && keepInView < first) indices.unshift(keepInView);
  if (keepInView !== undefined && keepInView > last && keepInView < items.length) indices.push(keepInView);
  const rows: ComponentChildren[] = [];
  for (const i of indices) {
    rows.push(
      <div key={i} class="vrow" style={{ transform: `translateY(${i * rowHeight}px)`, height: `${rowHeight}px` }}>
        {renderRow(items[i], i)}
      </div>,
    );
  }
  return (
    <div ref={ref} class="vlist" onScroll={(e) => setScrollTop((e.currentTarget as HTMLDivElement).scrollTop)} {...listProps}>
      <div class="vlist-space" style={{ height: `${items.length * rowHeight}px` }}>
        {rows}
      </div>
    </div>
  );
}
