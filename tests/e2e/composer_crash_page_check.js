// Runs inside the real page (TEVRA_E2E_SCRIPT) at each load. The first load signs in on this computer,
// connects the account (@EMAIL@ on 127.0.0.1, IMAP @IMAP_PORT@, SMTP @SMTP_PORT@), opens a composer,
// fills To, Subject and the body, waits for its save and puts the focus in Subject. Every load then
// reports, whenever it changes, where the focus is in the composer (its field and caret) and what
// the fields hold, so the test that types real X keys and kills the web process sees where the keys
// land.
(async () => {
  const post = (report) => window.webkit.messageHandlers.tevraE2e.postMessage(JSON.stringify(report));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, pred, ms = 90000) => {
    const end = Date.now() + ms;
    while (!pred()) {
      if (Date.now() > end) throw new Error('not within ' + ms + ' ms: ' + what);
      await sleep(25);
    }
  };
  const setValue = (el, value) => {
    Object.getOwnPropertyDescriptor(el.constructor.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const load = Number(sessionStorage.getItem('e2e:loads') || '0') + 1;
  sessionStorage.setItem('e2e:loads', String(load));
  try {
    await until('the page ready', () => document.documentElement.dataset.ready === '1');
    if (load === 1) {
      await until('the sign-in screen', () => document.getElementById('use-local'));
      document.getElementById('use-local').click();
      await until('the connect form', () => document.getElementById('connect-submit'));
      const fields = [['connect-email', '@EMAIL@'], ['connect-password', '@PASSWORD@'],
        ['connect-imap-host', '127.0.0.1'], ['connect-imap-port', '@IMAP_PORT@'],
        ['connect-smtp-host', '127.0.0.1'], ['connect-smtp-port', '@SMTP_PORT@']];
      // The form may be drawn again as the screen settles: filled until the values stay.
      await until('the connect form filled', () => {
        for (const [id, value] of fields) {
          const el = document.getElementById(id);
          if (el.value !== value) setValue(el, value);
        }
        return fields.every(([id, value]) => document.getElementById(id).value === value);
      });
      await sleep(300);
      await until('the connect form still filled', () => fields.every(([id, value]) => document.getElementById(id).value === value));
      document.getElementById('connect-submit').click();
      await until('the inbox', () => location.pathname === '/mail/u/inbox');
      await until('the compose button', () => document.getElementById('compose-button'));
      document.getElementById('compose-button').click();
      await until('a composer', () => document.querySelector('[data-composer] .recipient-input'));
      const to = document.querySelector('[data-composer] .recipient-input');
      setValue(to, '@TO@');
      // Enter takes the address once the field has drawn what was typed.
      await sleep(300);
      to.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await until('the recipient taken', () => document.querySelector('[data-composer] .chip.recipient'));
      setValue(document.querySelector('[data-composer] input[id$="-subject"]'), '@SUBJECT@');
      setValue(document.querySelector('[data-composer] textarea'), '@BODY@');
      await until('the draft saved', () => document.querySelector('[data-composer] .save-status')?.textContent === 'Saved');
      document.querySelector('[data-composer] input[id$="-subject"]').focus();
    }
    let last = '';
    for (;;) {
      const c = document.querySelector('[data-composer]');
      const a = document.activeElement;
      const field = c && a && c.contains(a) ? (/^compose-\d+-(\w+)$/.exec(a.id) || [])[1] || a.tagName.toLowerCase() : null;
      const text = a && (a.tagName === 'TEXTAREA' || (a.tagName === 'INPUT' && a.type === 'text'));
      const report = {
        stage: 'composer', load, composers: document.querySelectorAll('[data-composer]').length,
        focus: field, start: field && text ? a.selectionStart : null, end: field && text ? a.selectionEnd : null,
        active: a ? a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') : null,
        to: c ? [...c.querySelectorAll('.chip.recipient')].map((e) => e.firstChild.textContent) : null,
        subject: c ? c.querySelector('input[id$="-subject"]').value : null,
        body: c ? c.querySelector('textarea').value : null,
      };
      const now = JSON.stringify(report);
      if (now !== last) {
        last = now;
        post(report);
      }
      await sleep(50);
    }
  } catch (e) {
    post({ stage: 'failed', load, exception: String(e), path: location.pathname, text: document.body.innerText.slice(0, 600) });
  }
})();
