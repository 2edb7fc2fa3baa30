// Runs inside the real page (TEVRA_E2E_SCRIPT), at each load: reports the page ready, with the
// bridge answering, to the test that crashes its web process; on the page that says the page keeps
// crashing, reports what it says and where its link goes.
(async () => {
  const post = (report) => window.webkit.messageHandlers.tevraE2e.postMessage(JSON.stringify(report));
  try {
    if (document.documentElement.dataset.pageRecovery === 'gave-up') {
      const link = document.getElementById('reload');
      post({ stage: 'gave_up', href: location.href, heading: document.querySelector('h1')?.textContent ?? '',
             reload: link ? link.href : null, reloadText: link ? link.textContent : null,
             scripts: document.scripts.length });
      return;
    }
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
