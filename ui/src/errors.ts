// Error strings from the core are codes or sentences; the page shows people a sentence.
const TEXTS: Record<string, string> = {
  mail_not_started: "Mail hasn't started yet: sign in first.",
  not_implemented: "This part of Tevra isn't available in this build yet.",
};

export function humanError(raw: unknown): { text: string; detail: string } {
  const detail = typeof raw === 'string' ? raw : raw instanceof Error ? raw.message : JSON.stringify(raw);
  return { text: TEXTS[detail] ?? 'Something went wrong.', detail };
}
