// A folder's fault in the user's words. The core words a fault by what the folder's command met:
// "SELECT refused: <the server's words>" (a NO), "SELECT broke the connection: connection lost"
// (the session ended on it twice in a row), "STATUS: the server did not answer in time", or
// "UID SEARCH: no SEARCH answer" (an answer without what the command needs, or one that can't be
// read). Only a refusal, and a close the server gave a reason for with its BYE ("SELECT broke the
// connection: the server said: <its words>"), carry words of the server's own. A folder that opens
// while one step of its sync waits out a fault of its own names the step first: "flag fetch: UID
// FETCH refused: <words>" (changes made elsewhere to its messages' flags) or "message listing: UID
// SEARCH …" (its search, without which messages removed elsewhere stay listed here).

// The command the fault names: "SELECT", "UID SEARCH", "sync".
const COMMAND = String.raw`[A-Za-z][A-Za-z ]*?`;
const fault = (rest: string) => new RegExp(`^${COMMAND}${rest}`, 's');

// The server's own text of a refusal, without its bracketed response code ("[UNAVAILABLE] …");
// empty when it gave none.
function refusalText(words: string): string {
  return words.replace(/^no response:\s*/, '').replace(/^\[[^\]]*\]\s*/, '').trim();
}

// The server's words quoted at the end of a sentence: its own closing stop ends the sentence too.
function quoted(said: string): string {
  return /[.!?…]$/.test(said) ? `“${said}”` : `“${said}”.`;
}

// How a fault is said: the whole reason, with the server's own words where it gave some, and a short
// form for a line that has no room for them ("waiting for Archive: the server refused it").
type FaultForm = [RegExp, string | ((m: RegExpMatchArray) => string), string];

// In order: the forms of a refusal and of a break also read as the plainer ones below them.
const FORMS: FaultForm[] = [
  [fault(': the server did not answer in time$'), "The server didn't answer when Tevra asked for it.", "the server didn't answer"],
  [fault(' broke the connection: connection lost$'), 'The server closed the connection when Tevra asked for it.',
    'the server closed the connection'],
  [fault(' broke the connection: the server said: (.*)$'), (m) => {
    const said = refusalText(m[1]);
    return said
      ? `The server closed the connection when Tevra asked for it, saying ${quoted(said)}`
      : 'The server closed the connection when Tevra asked for it.';
  }, 'the server closed the connection'],
  [fault(' broke the connection: bad response: '), "The server rejected Tevra's request for it as broken.",
    'the server rejected the request'],
  [fault(' broke the connection: parse: '), "Tevra couldn't read the server's answer for it.", "its answer couldn't be read"],
  [fault(' broke the connection: '), 'The connection broke when Tevra asked for it.', 'the connection broke'],
  [fault(' refused: (.*)$'), (m) => {
    const said = refusalText(m[1]);
    return said ? `The server refused it, saying ${quoted(said)}` : 'The server refused it.';
  }, 'the server refused it'],
  [fault(': line break or NUL in '), "Its name can't be sent to the server.", "its name can't be sent"],
  [fault(': (?:parse: |.* could not be read)'), "Tevra couldn't read the server's answer for it.", "its answer couldn't be read"],
  [fault(': '), "The server's answer for it was incomplete.", 'its answer was incomplete'],
];

function formOf(lastError: string | null | undefined): [FaultForm, RegExpMatchArray] | null {
  if (!lastError) return null;
  // A step's fault is said as the folder's would be; the banner names the step.
  const fault = folderStepFault(lastError)?.fault ?? lastError;
  for (const form of FORMS) {
    const m = fault.match(form[0]);
    if (m) return [form, m];
  }
  return null;
}

// What happened to the folder, from its `lastError`, in the user's words ("it" is the folder); null
// for none, or a fault of a form not known here. The sidebar's mark, the banner above the folder's
// list, the history line's Details and the reader all say a folder's fault through this one reading.
export function folderFaultWords(lastError: string | null | undefined): string | null {
  const found = formOf(lastError);
  if (!found) return null;
  const [[, text], m] = found;
  return typeof text === 'function' ? text(m) : text;
}

// The same in a few words, without the server's own, for a line that names the folder; null as above.
export function folderFaultShort(lastError: string | null | undefined): string | null {
  return formOf(lastError)?.[0][2] ?? null;
}

export type FolderStep = 'flags' | 'listing';
const STEP = /^(flag fetch|message listing): (.*)$/s;

// The step of the folder's sync whose fault `lastError` is, with that fault's own text; null for a
// fault of the folder itself (it can't be opened, or its sync fails).
export function folderStepFault(lastError: string | null | undefined): { step: FolderStep; fault: string } | null {
  const m = lastError?.match(STEP);
  return m ? { step: m[1] === 'flag fetch' ? 'flags' : 'listing', fault: m[2] } : null;
}

// A message's fetch the folder's fault held back: "fetch failed: the folder can't be opened now: <fault>".
const HELD = /^fetch failed: the folder can't be opened now(?:: (.*))?$/s;

// What a reader says of a message whose folder is held, with why; null when the fetch failed otherwise.
export function heldFolderText(error: string | null | undefined): string | null {
  const m = error?.match(HELD);
  if (!m) return null;
  const why = folderFaultWords(m[1]);
  return why ? `This message's folder can't be opened now. ${why}` : "This message's folder can't be opened now.";
}

export const HELD_FOLDER_PATTERN: [RegExp, (m: RegExpMatchArray) => string] = [HELD, (m) => heldFolderText(m[0])!];
