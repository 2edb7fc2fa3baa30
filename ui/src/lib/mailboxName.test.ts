import { describe, expect, it } from 'vitest';
import { decodeMailboxName } from './mailboxName';

describe('folder names', () => {
  it.each([
    ['Entw&APw-rfe', 'Entwürfe'],
    ['Gel&APY-schte Elemente', 'Gelöschte Elemente'],
    ['&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-', 'Отправленные'],
    ['&ZeVnLIqe-', '日本語'],
    ['&2D3eAA-', '😀'],
    ['Tom &- Jerry', 'Tom & Jerry'],
    ['INBOX/Projects', 'INBOX/Projects'],
    // Not modified UTF-7: shown as it stands.
    ['R&D-Team', 'R&D-Team'],
    ['Entwürfe', 'Entwürfe'],
    ['Half &open', 'Half &open'],
    ['&2D0-', '&2D0-'],
  ])('%s → %s', (raw, shown) => {
    expect(decodeMailboxName(raw)).toBe(shown);
  });
});
