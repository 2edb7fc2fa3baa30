// Texts of server copies the server refused: a delivered message whose copy isn't in the Sent
// folder yet (shown in the outbox), and a draft whose copy isn't in Drafts yet.
export const enServerCopy = {
  'outbox.sentHeld': 'Sent · its copy isn\'t saved in your Sent folder on the server yet',
  'outbox.sentHeldWhy': 'It was delivered, but the server didn\'t save its copy in Sent: {reason}. Tevra keeps it here and tries again at {time}.',
  'outbox.sentHeldWhyNow': 'It was delivered, but the server didn\'t save its copy in Sent: {reason}. Tevra keeps it here and tries again now.',
  'outbox.showMessage': 'Show message',
  'outbox.hideMessage': 'Hide message',
  'drafts.copyRefused': 'Not on the server yet',
  'drafts.copyRefusedWhy': 'Saved on this computer. The server didn\'t keep a copy in Drafts: {reason}. Trying again at {time}.',
  'copy.reason.quota': 'the mailbox on the server is full',
  'copy.reason.noFolder': 'the server has no such folder',
  'copy.reason.unchecked': 'Tevra couldn\'t check whether the server has it',
  'copy.reason.said': 'the server said "{words}"',
  'copy.reason.unreachable': 'the server couldn\'t be reached',
};
