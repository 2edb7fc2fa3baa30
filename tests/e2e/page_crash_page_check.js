// Runs inside the real page (TEVRA_E2E_SCRIPT), at each load: reports the page ready, with the
// bridge answering, to the test that crashes its web process.
(async () => {
  const post = (report) => window.webkit.messageHandlers.tevraE2e.postMessage(JSON.stringify(report));
  try {
    const end = Date.now() + 60000;
    while (document.documentElement.dataset.ready !== '1' && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const version = await window.__TEVRA__.invoke('plugin:app|version');
    post({ stage: 'loaded', href: location.href, ready: document.documentElement.dataset.ready === '1', version });
  } catch (e) {
    post({ stage: 'failed', exception: String(e) });
  }
})();
