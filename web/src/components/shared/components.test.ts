import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { createRawSnippet, tick } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import Button from './Button.svelte';
import DialogHarness from './DialogHarness.test.svelte';
import DialogStackHarness from './DialogStackHarness.test.svelte';
import NavItem from './NavItem.svelte';
import House from '@lucide/svelte/icons/house';

afterEach(() => cleanup());

const label = createRawSnippet(() => ({ render: () => '<span>Go</span>' }));

describe('Button', () => {
  it('renders the link form without href while disabled', () => {
    const cases = [
      { disabled: true, href: null, ariaDisabled: 'true', role: 'link', tabindex: '-1' },
      { disabled: false, href: '/x', ariaDisabled: 'false', role: null, tabindex: null },
    ];
    for (const c of cases) {
      const { getByText, unmount } = render(Button, { href: '/x', disabled: c.disabled, children: label });
      const link = getByText('Go').closest('a')!;
      expect({
        href: link.getAttribute('href'),
        ariaDisabled: link.getAttribute('aria-disabled'),
        role: link.getAttribute('role'),
        tabindex: link.getAttribute('tabindex'),
      }).toEqual({ href: c.href, ariaDisabled: c.ariaDisabled, role: c.role, tabindex: c.tabindex });
      expect(link.dataset.slot).toBe('button');
      unmount();
    }
  });

  it('lets the caller win over the variant for the same property', () => {
    const cases = [
      { props: { class: 'h-9 text-[13px]' }, has: ['h-9', 'text-[13px]', 'min-h-11'], hasNot: ['h-11', 'text-[15px]'] },
      { props: { variant: 'secondary', tone: 'safe' }, has: ['text-safe'], hasNot: ['text-ink-60'] },
      { props: { size: 'compact' }, has: ['h-10', 'min-h-10', 'text-[14px]'], hasNot: ['h-11', 'min-h-11', 'text-[15px]'] },
      { props: { variant: 'link' }, has: ['min-h-0', 'px-0'], hasNot: ['min-h-11', 'px-[18px]'] },
    ] as const;
    for (const c of cases) {
      const { getByRole, unmount } = render(Button, { ...c.props, children: label });
      const classes = getByRole('button').className.split(/\s+/);
      for (const name of c.has) expect(classes).toContain(name);
      for (const name of c.hasNot) expect(classes).not.toContain(name);
      expect(getByRole('button').getAttribute('type')).toBe('button');
      unmount();
    }
  });
});

describe('NavItem', () => {
  it('marks the active item and keeps its label as the name', () => {
    const { getByRole } = render(NavItem, { icon: House, label: 'Overview', active: true });
    const button = getByRole('button', { name: 'Overview' });
    expect(button.dataset.active).toBe('true');
    expect(button.getAttribute('aria-current')).toBe('page');
    expect(button.title).toBe('Overview');
  });
});

describe('Dialog', () => {
  it('focuses the close button, traps Tab and gives the focus back', async () => {
    const { getByTestId, getByRole, queryByRole } = render(DialogHarness);
    const opener = getByTestId('opener');
    opener.focus();
    await fireEvent.click(opener);
    const close = getByRole('button', { name: 'Close' });
    expect(document.activeElement).toBe(close);
    await fireEvent.keyDown(window, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(getByTestId('last'));
    await fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(getByTestId('closes').textContent).toBe('1');
  });

  it('closes on a backdrop click but not on a click in the panel', async () => {
    const { getByTestId, getByRole, queryByRole } = render(DialogHarness, { withClose: false });
    await fireEvent.click(getByTestId('opener'));
    expect(queryByRole('button', { name: 'Close' })).toBeNull();
    expect(document.activeElement).toBe(getByTestId('first'));
    await fireEvent.click(getByRole('dialog'));
    expect(queryByRole('dialog')).not.toBeNull();
    await fireEvent.click(getByRole('dialog').parentElement!);
    expect(queryByRole('dialog')).toBeNull();
  });

  it('without onClose ignores Escape and the backdrop but still keeps Tab inside', async () => {
    const { getByTestId, getByRole } = render(DialogHarness, { withOnClose: false });
    await fireEvent.click(getByTestId('opener'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    await fireEvent.click(getByRole('dialog').parentElement!);
    expect(getByRole('dialog')).toBeTruthy();
    getByTestId('opener').focus();
    await fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(getByTestId('first'));
  });

  it('answers no key while a lock has made it inert, and answers again once the lock is gone', async () => {
    const { container, getByTestId, getByRole, queryByRole } = render(DialogHarness);
    await fireEvent.click(getByTestId('opener'));
    const close = getByRole('button', { name: 'Close' });
    container.setAttribute('inert', '');
    // The lock's own page has the focus meanwhile; Tab must not pull it back into the dialog.
    getByTestId('opener').focus();
    for (const key of [{ key: 'Escape' }, { key: 'Tab' }, { key: 'Tab', shiftKey: true }]) {
      expect(await fireEvent.keyDown(window, key)).toBe(true);
    }
    expect(document.activeElement).toBe(getByTestId('opener'));
    expect(getByTestId('closes').textContent).toBe('0');
    container.removeAttribute('inert');
    await fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(queryByRole('dialog')).toBeNull();
  });

  it('focuses the panel when nothing inside can take the focus', async () => {
    const { getByTestId, getByRole } = render(DialogHarness, { withClose: false, inner: false });
    await fireEvent.click(getByTestId('opener'));
    expect(document.activeElement).toBe(getByRole('dialog'));
  });
});

describe('Dialogs over each other', () => {
  it('leaves the keys to the newest dialog and gives the focus back one dialog at a time', async () => {
    const { getByTestId, getByRole } = render(DialogStackHarness);
    const opener = getByTestId('opener');
    opener.focus();
    await fireEvent.click(opener);
    expect(document.activeElement).toBe(getByTestId('lower-close'));
    await fireEvent.click(getByTestId('raise'));
    const code = getByTestId('upper-code');
    const cross = getByRole('button', { name: 'Close' });
    expect(document.activeElement).toBe(code);
    // Tab goes round the upper dialog only, both ways.
    const seen: string[] = [];
    for (const shiftKey of [false, false, true, true]) {
      const before = document.activeElement as HTMLElement;
      // WebKitGTK names Shift+Tab by its code alone.
      await fireEvent.keyDown(window, shiftKey ? { key: 'Unidentified', code: 'Tab', shiftKey } : { key: 'Tab', code: 'Tab' });
      // jsdom has no default Tab move: a press the dialog leaves alone moves as the browser would.
      if (document.activeElement === before) {
        const items = [cross, code, getByTestId('upper-deny')];
        items[(items.indexOf(before) + (shiftKey ? items.length - 1 : 1)) % items.length].focus();
      }
      seen.push((document.activeElement as HTMLElement).dataset.testid ?? 'cross');
    }
    expect(seen).toEqual(['upper-deny', 'cross', 'upper-deny', 'upper-code']);
    // The newer dialog is drawn above the one opened first, although it comes later in the markup anyway.
    const [lowerBackdrop, upperBackdrop] = [getByTestId('lower-close'), code].map((el) => el.closest('.fixed') as HTMLElement);
    expect(Number(upperBackdrop.style.zIndex || 50)).toBeGreaterThan(Number(lowerBackdrop.style.zIndex || 50));
    // One Escape closes one dialog, and the focus goes back into the one beneath.
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(getByTestId('closes').textContent).toBe('upper');
    expect(document.activeElement).toBe(getByTestId('lower-close'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(getByTestId('closes').textContent).toBe('upper,lower');
    expect(document.activeElement).toBe(opener);
  });

  it('sends the focus back to the opener when the dialog beneath closes first', async () => {
    const { getByTestId } = render(DialogStackHarness);
    const opener = getByTestId('opener');
    opener.focus();
    await fireEvent.click(opener);
    await fireEvent.click(getByTestId('raise'));
    await fireEvent.click(getByTestId('drop-lower'));
    // The dialog on top keeps the focus and the keys.
    expect(document.activeElement).toBe(getByTestId('upper-code'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(getByTestId('closes').textContent).toBe('upper');
    expect(document.activeElement).toBe(opener);
  });

  it('sends the focus where the dialog beneath would have sent it, its own fallback included, once that closed first', async () => {
    const { getByTestId } = render(DialogStackHarness);
    const opener = getByTestId('opener');
    opener.focus();
    await fireEvent.click(opener);
    await fireEvent.click(getByTestId('raise'));
    await fireEvent.click(getByTestId('drop-lower'));
    // What opened the viewer is gone by the time the code dialog closes.
    await fireEvent.click(getByTestId('drop-opener'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    await tick();
    expect((document.activeElement as HTMLElement).dataset.testid).toBe('lower-fallback');
  });
});
