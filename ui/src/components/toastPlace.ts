// Where the toasts go: bottom centre, unless a composer is there; then bottom left, beside the
// composers; then above them; and at the top of the window when nothing else is free. A toast
// never lies over a composer it can go beside or above, so Send stays within reach.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// left, bottom and width in CSS pixels of the window; bottom counts up from the window's bottom.
export interface ToastSpot {
  left: number;
  bottom: number;
  width: number;
  align: 'center' | 'start';
}

const EDGE = 16; // from the window's sides and top
const FOOT = 18; // from the window's bottom
const GAP = 8; // from a composer
const WIDEST = 560; // a toast's own widest
const NARROWEST = 280; // narrower, a toast's words wrap into a column

// `stack` is the height of the toasts shown; `avoid` the composers on screen.
export function placeToasts(width: number, height: number, stack: number, avoid: Box[]): ToastSpot {
  const full = Math.max(0, Math.min(WIDEST, width - 2 * EDGE));
  const centre = (width - full) / 2;
  const bottomBand = { top: height - FOOT - stack, bottom: height - FOOT };
  const clear = (b: Box) =>
    !avoid.some((a) => a.left < b.right + GAP && b.left < a.right + GAP && a.top < b.bottom + GAP && b.top < a.bottom + GAP);

  if (clear({ left: centre, right: centre + full, ...bottomBand })) return { left: centre, bottom: FOOT, width: full, align: 'center' };

  const beside = avoid.filter((a) => a.top < bottomBand.bottom + GAP && bottomBand.top < a.bottom + GAP);
  const room = Math.min(full, Math.min(...beside.map((a) => a.left - GAP)) - EDGE);
  if (room >= NARROWEST && clear({ left: EDGE, right: EDGE + room, ...bottomBand })) return { left: EDGE, bottom: FOOT, width: room, align: 'start' };

  const above = Math.min(...avoid.map((a) => a.top)) - GAP;
  if (above - stack >= EDGE) return { left: centre, bottom: height - above, width: full, align: 'center' };

  return { left: centre, bottom: height - EDGE - stack, width: full, align: 'center' };
}
