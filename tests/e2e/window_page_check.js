// Runs inside the real page (TEVRA_E2E_SCRIPT): shows the window, reaches the updater, asks for a
// file to save to (the test answers the dialog with xdotool), then restarts the program.
(async () => {
  const bridge = window.__TEVRA__;
  const post = (report) => window.webkit.messageHandlers.tevraE2e.postMessage(JSON.stringify(report));
  const outcome = async (cmd, args) => {
    try {
      return { ok: await bridge.invoke(cmd, args) };
    } catch (e) {
      return { err: String(e) };
    }
  };
  try {
    const shown = await outcome('plugin:window|show');
    const version = await outcome('plugin:app|version');
    const updaterCheck = await outcome('plugin:updater|check');
    const updaterInstall = await outcome('plugin:updater|install', { rid: 99 });
    post({ stage: 'shown', shown, version, updaterCheck, updaterInstall });
    const saved = await outcome('plugin:dialog|save', {
      options: {
        title: 'Save the draft',
        defaultPath: '@SAVE_DIR@/draft.txt',
        filters: [{ name: 'Text', extensions: ['txt'] }],
      },
    });
    post({ stage: 'saved', saved });
    post({ stage: 'restarting', restart: await outcome('plugin:process|restart') });
  } catch (e) {
    post({ stage: 'failed', exception: String(e) });
  }
})();
