// Texts of what the page reports about the core's state: the outbox view, recent actions, the
// offline line, the selection bar and the row menu.
export const enMailState = {
  'outbox.to': 'To {list}',
  'outbox.failedRetry': {
    one: 'Not sent yet · {n} attempt · next try at {time}',
    other: 'Not sent yet · {n} attempts · next try at {time}',
  },
  'outbox.failedNow': {
    one: 'Not sent yet · {n} attempt · trying again now',
    other: 'Not sent yet · {n} attempts · trying again now',
  },
  'outbox.stopAndEdit': 'Stop and edit',
  'outbox.readFailed': "Couldn't read the outbox: {reason}",

  'did.done': { one: 'Archived', other: 'Archived {n}' },
  'did.undone': 'Moved to Inbox',
  'did.move': 'Moved',
  'did.delete': 'Moved to Trash',
  'did.restore': 'Restored from Trash',
  'did.spam': 'Marked as spam',
  'did.not_spam': 'Marked as not spam',
  'did.mark_read': 'Marked read',
  'did.mark_unread': 'Marked unread',
  'did.pin': 'Pinned',
  'did.unpin': 'Unpinned',
  'did.mute': 'Muted',
  'did.unmute': 'Unmuted',
  'did.snooze': 'Snoozed until {time}',
  'did.unsnooze': 'Unsnoozed',
  'did.label_add': 'Labelled',
  'did.label_remove': 'Label removed',
  'did.block_sender': 'Blocked the sender',
  'recent.conversations': { one: '{n} conversation', other: '{n} conversations' },
  'recent.at': 'at {time}',
  'recent.undoEnded': 'Undo window ended at {time}',

  'offline.since': '{account} is offline since {time}',
  'offline.now': '{account} is offline',
  'offline.lastSynced': 'last synced {time}',
  'offline.lost': 'The connection to the mail server was lost.',
  'offline.retry': 'Retry now',
  'offline.retrying': 'Trying…',

  'selection.count': { one: '{n} selected', other: '{n} selected' },
  'selection.label': 'Selected conversations',
  'selection.clear': 'Clear selection',
  'rowMenu.label': 'Actions for {subject}',
} as const;
