// Runs inside the real page (TEVRA_E2E_SCRIPT) and reports one JSON object to the test.
(async () => {
  const report = {};
  const bridge = window.__TEVRA__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (pred, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (pred()) return true;
      await sleep(25);
    }
    return false;
  };
  const outcome = async (cmd, args) => {
    try {
      return { ok: await bridge.invoke(cmd, args) };
    } catch (e) {
      return { err: String(e) };
    }
  };
  try {
    report.href = location.href;
    report.title = document.title;
    report.bridge = typeof bridge === 'object' && bridge !== null;
    report.ready = await waitFor(() => document.documentElement.dataset.ready === '1', 10000);
    report.versionText = document.getElementById('version')?.textContent ?? null;
    report.signIn = !!document.getElementById('use-local');

    const manifest = await (await fetch('/bundle-manifest.json')).json();
    report.manifestVersion = manifest.version;
    const entry = await fetch('/index.html');
    report.entryType = entry.headers.get('Content-Type');
    report.entryHasTitle = (await entry.text()).includes('<title>Tevra</title>');
    report.routeStatus = (await fetch('/settings/profile')).status;
    report.missingScriptStatus = (await fetch('/static/missing-0123456789.js')).status;

    report.visible = await outcome('plugin:window|is_visible');
    report.appName = await outcome('plugin:app|name');
    report.mailto = await outcome('mail_take_mailto');
    report.unknown = await outcome('x');
    report.setTitle = await outcome('plugin:window|set_title', { title: 'x' });
    report.getCall = await (await fetch('ipc://localhost/mail_counts')).json();

    const received = [];
    const unlisten = await bridge.listen('tevra://e2e-ping', (event) => received.push(event));
    report.emit = await outcome('plugin:event|emit', { event: 'tevra://e2e-ping', payload: { n: 1 } });
    await waitFor(() => received.length > 0, 5000);
    report.channelEvents = received;
    unlisten();

    // A sandboxed frame (opaque origin "null") calls the bridge directly.
    const frameDone = new Promise((resolve) => {
      window.addEventListener('message', (m) => resolve(m.data), { once: true });
    });
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.srcdoc =
      '<script>fetch("ipc://localhost/mail_counts",{method:"POST",body:"{}"})' +
      '.then(r=>r.text()).then(t=>parent.postMessage("read:"+t,"*"),e=>parent.postMessage("failed:"+e,"*"))</' +
      'script>';
    document.body.append(frame);
    report.foreignFrame = await Promise.race([frameDone, sleep(5000).then(() => 'timeout')]);
    report.frameHasBridge = (() => {
      try {
        return frame.contentWindow.__TEVRA__ !== undefined;
      } catch {
        return 'unreachable';
      }
    })();

    // The guard keeps the page where it is.
    report.hrefBeforeNavigation = location.href;
    window.location.href = 'https://example.com/x?secret=hunter2#frag';
    await sleep(700);
    report.hrefAfterNavigation = location.href;
  } catch (e) {
    report.exception = String(e && e.stack ? e.stack : e);
  }
  report.finished = true;
  window.webkit.messageHandlers.tevraE2e.postMessage(JSON.stringify(report));
})();
