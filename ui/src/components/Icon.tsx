// Small line icons (24×24 viewBox, stroke = currentColor); decorative, hidden from assistive tech.
const PATHS: Record<string, string> = {
  inbox: 'M3 13h5l2 3h4l2-3h5M5 5h14l2 8v6H3v-6z',
  clock: 'M12 7v5l3 2M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z',
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20h4',
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21c0-4 4-6 8-6s8 2 8 6',
  draft: 'M4 20h4L19 9l-4-4L4 16zM13 7l4 4',
  outbox: 'M12 15V3M8 7l4-4 4 4M4 13v7h16v-7',
  sent: 'M3 11l18-8-8 18-2-8z',
  archive: 'M3 4h18v4H3zM5 8v12h14V8M10 12h4',
  spam: 'M12 3l9 16H3zM12 10v4M12 17v.5',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
  folder: 'M3 6h6l2 2h10v11H3z',
  all: 'M4 5h16v4H4zM4 11h16v4H4zM4 17h16',
  clip: 'M16 8l-7 7a2 2 0 0 0 3 3l8-8a4 4 0 0 0-6-6l-8 8a6 6 0 0 0 9 9l6-6',
  calendar: 'M4 6h16v14H4zM4 10h16M9 3v4M15 3v4',
  pin: 'M9 3h6l-1 6 4 4H6l4-4zM12 13v8',
  search: 'M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM16 16l5 5',
  check: 'M5 12l5 5 9-10',
  undo: 'M9 14L4 9l5-5M4 9h10a6 6 0 0 1 0 12h-3',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  image: 'M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4',
  mute: 'M5 9h4l5-4v14l-5-4H5zM17 9l4 6M21 9l-4 6',
  plus: 'M12 5v14M5 12h14',
  warning: 'M12 3l9 16H3zM12 10v4M12 17v.5',
  back: 'M15 5l-7 7 7 7',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  reply: 'M10 8L5 13l5 5M5 13h9a5 5 0 0 1 5 5v1',
  replyAll: 'M12 8l-5 5 5 5M7 8l-5 5 5 5M7 13h8a5 5 0 0 1 5 5v1',
  forward: 'M14 8l5 5-5 5M19 13h-9a5 5 0 0 0-5 5v1',
  note: 'M6 3h9l4 4v14H6zM14 3v5h5M9 12h7M9 16h7',
  agent: 'M4 5h16v14H4zM8 10l3 2-3 2M13 15h3',
  menu: 'M4 6h16M4 12h16M4 18h16',
  print: 'M6 9V3h12v6M6 18H4v-7h16v7h-2M8 14h8v7H8z',
  code: 'M9 8l-5 4 5 4M15 8l5 4-5 4',
};

export function Icon({ name, size = 18 }: { name: string; size?: number }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d={PATHS[name] ?? PATHS.folder} />
    </svg>
  );
}
