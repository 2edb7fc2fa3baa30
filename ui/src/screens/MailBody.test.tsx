import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { HtmlBody, TextBody } from './MailBody';

const bytes = (s: string) => new TextEncoder().encode(s).length;
afterEach(() => cleanup());

// A Polish reply whose own part is longer in UTF-8 bytes than in string length: read as a string
// index the offset lands past the end of this short text, and nothing folded.
const OWN = 'Cześć Anno,\nświetnie, zgadzam się — środa o dziesiątej mi pasuje.\nPozdrawiam, Łukasz\n\n';
const QUOTE = '> Czy środa ci pasuje?\n';

function quoteToggle(root: Element): HTMLButtonElement {
  return root.querySelector<HTMLButtonElement>('.quote-toggle')!;
}

describe('the quoted part of a plain-text message', () => {
  it('shows a Polish reply whole and folds its quote behind •••', () => {
    const { container } = render(<TextBody text={OWN + QUOTE} quoteOffset={bytes(OWN)} />);
    const body = container.querySelector('.text-body')!;
    expect(body.textContent).toBe(OWN + '•••');
    fireEvent.click(quoteToggle(container));
    expect(container.querySelector('.quoted')?.textContent).toBe(QUOTE);
    expect(quoteToggle(container).getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(quoteToggle(container));
    expect(container.querySelector('.quoted')).toBeNull();
  });

  it('shows the whole text without a fold when there is no quote', () => {
    const { container } = render(<TextBody text={OWN} quoteOffset={null} />);
    expect(container.querySelector('.text-body')?.textContent).toBe(OWN);
    expect(container.querySelector('.quote-toggle')).toBeNull();
  });
});

describe('the quoted part of an HTML message', () => {
  const own = '<div dir="ltr">Dzięki, Żaneta! Wszystko się zgadza.</div>';
  const html = `${own}<div class="gmail_quote"><div>On Mon, Anna wrote:</div><blockquote>Stara wiadomość o budżecie</blockquote></div>`;
  const offset = bytes(html.slice(0, html.indexOf('<div class="gmail_quote')));

  function srcdoc(root: Element): string {
    return root.querySelector('iframe.mail-frame')!.getAttribute('srcdoc') ?? '';
  }

  it('frames only the sender’s own part until ••• is pressed', () => {
    const { container } = render(<HtmlBody html={html} quoteOffset={offset} imagesAllowed={false} cidImages={{}} title="m" />);
    expect(srcdoc(container)).toContain('Dzięki, Żaneta! Wszystko się zgadza.');
    expect(srcdoc(container)).not.toContain('Stara wiadomość');
    fireEvent.click(quoteToggle(container));
    expect(srcdoc(container)).toContain('Stara wiadomość o budżecie');
  });

  it('frames everything without a fold when the offset is absent', () => {
    const { container } = render(<HtmlBody html={html} quoteOffset={null} imagesAllowed={false} cidImages={{}} title="m" />);
    expect(srcdoc(container)).toContain('Stara wiadomość o budżecie');
    expect(container.querySelector('.quote-toggle')).toBeNull();
  });
});
