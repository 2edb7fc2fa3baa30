import { describe, expect, it } from 'vitest';
import { placeToasts, type Box } from './toastPlace';

// A composer docked bottom-right as the page draws it: 16 px from the right edge, min(560 px, 92 %)
// wide, on the window's bottom edge.
function docked(width: number, height: number, tall: number, count = 1): Box[] {
  const w = Math.min(560, 0.92 * width);
  return Array.from({ length: count }, (_, i) => {
    const right = width - 16 - i * (w + 12);
    return { left: right - w, right, top: height - tall, bottom: height };
  });
}

const toastBox = (width: number, height: number, stack: number, avoid: Box[]): Box => {
  const s = placeToasts(width, height, stack, avoid);
  return { left: s.left, right: s.left + s.width, top: height - s.bottom - stack, bottom: height - s.bottom };
};
const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe('toast placement', () => {
  const cases: { name: string; size: [number, number]; stack: number; avoid: Box[]; spot: string }[] = [
    { name: 'no composer: bottom centre', size: [1280, 840], stack: 44, avoid: [], spot: 'centre' },
    { name: 'docked composer at the default size: beside it', size: [1280, 840], stack: 44, avoid: docked(1280, 840, 480), spot: 'left' },
    { name: 'a tall stack beside it', size: [1280, 840], stack: 140, avoid: docked(1280, 840, 480), spot: 'left' },
    { name: 'too little room beside it: above it', size: [800, 600], stack: 44, avoid: docked(800, 600, 470), spot: 'above' },
    { name: 'a small window: above it', size: [640, 480], stack: 44, avoid: docked(640, 480, 390), spot: 'above' },
    { name: 'two docked composers: above them', size: [1280, 840], stack: 44, avoid: docked(1280, 840, 480, 2), spot: 'above' },
    { name: 'a reply in the reader, right of the list: beside it', size: [1280, 840], stack: 44,
      avoid: [{ left: 700, right: 1264, top: 500, bottom: 840 }], spot: 'left' },
    { name: 'a reply in the reader, scrolled up: bottom centre', size: [1280, 840], stack: 44,
      avoid: [{ left: 700, right: 1264, top: 300, bottom: 700 }], spot: 'centre' },
    { name: 'a reply filling the window: the top', size: [800, 600], stack: 44, avoid: [{ left: 216, right: 784, top: 0, bottom: 600 }], spot: 'top' },
  ];
  it.each(cases)('$name', ({ size: [width, height], stack, avoid, spot }) => {
    const s = placeToasts(width, height, stack, avoid);
    const got = s.align === 'start' ? 'left' : s.bottom === 18 ? 'centre' : height - s.bottom - stack === 16 ? 'top' : 'above';
    expect(got).toBe(spot);
    const box = toastBox(width, height, stack, avoid);
    // Inside the window, and off every composer unless none leaves room.
    expect(box.left).toBeGreaterThanOrEqual(0);
    expect(box.right).toBeLessThanOrEqual(width);
    expect(box.top).toBeGreaterThanOrEqual(0);
    if (spot !== 'top') expect(avoid.filter((a) => overlaps(a, box))).toEqual([]);
    if (spot === 'left') expect(box.right - box.left).toBeGreaterThanOrEqual(280);
  });
});
