// Texts of what the page reports about the core's state: the outbox view.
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
} as const;
