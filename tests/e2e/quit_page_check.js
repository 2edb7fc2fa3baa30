// Runs inside the real page (TEVRA_E2E_SCRIPT): shows the window, optionally asks for a
// confirmation before quitting, then reports that the test may press the keys.
(async () => {
  const bridge = window.__TEVRA__;
  const post = (report) => window.webkit.messageHandlers.tevraE2e.postMessage(JSON.stringify(report));
  try {
    await bridge.invoke('plugin:window|show');
    if (@CONFIRM@) await bridge.invoke('set_confirm_before_quit', { value: true });
    post({ stage: 'ready' });
  } catch (e) {
    post({ stage: 'failed', exception: String(e) });
  }
})();
