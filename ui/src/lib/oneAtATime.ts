// A read that runs one at a time: a call while one runs is answered by one more run after it, shared
// by every call made meanwhile. A newer call never cancels a running one, so while calls keep
// coming faster than a run ends, each run still ends and shows what it read.
export function oneAtATime(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let queued: Promise<void> | null = null;
  const call = (): Promise<void> => {
    if (!running) {
      running = run().finally(() => {
        running = null;
      });
      return running;
    }
    queued ??= running
      .catch(() => undefined)
      .then(() => {
        queued = null;
        return call();
      });
    return queued;
  };
  return call;
}
