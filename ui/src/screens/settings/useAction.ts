// A settings control's call: its inline error, and the stored value shown again on failure.
import { useState } from 'preact/hooks';
import { humanize } from '../../ipc/errors';
import { SETTINGS_ERRORS } from '../../i18n/composeErrors';

export function useAction() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async <T,>(fn: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError(null);
    try {
      return await fn();
    } catch (e) {
      setError(humanize(e, SETTINGS_ERRORS).text);
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return { error, busy, run, setError };
}
