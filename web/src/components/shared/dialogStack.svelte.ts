import { tick } from 'svelte';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE));
}

/** Where a dialog puts the focus when it opens, or when the dialog above it has gone. */
export function firstFocus(panel: HTMLElement): HTMLElement {
  return panel.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(panel)[0] ?? panel;
}

/** The heading of the page shown: the place to come back to when nothing else is left. */
export function pageHeading(): HTMLElement | null {
  return document.querySelector<HTMLElement>('main.content h2');
}

/** Focuses `element`, making it focusable from script first when it is a plain element such as a heading. */
export function focusElement(element: HTMLElement): void {
  if (element.tabIndex < 0 && !element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
  element.focus();
}

/** One open dialog: its panel, and where the focus goes back to once it closes. */
export interface OpenDialog {
  panel: HTMLElement;
  previous: Element | null;
  /** Where the focus goes when `previous` is gone by then (or was nothing in particular). */
  fallback?: () => HTMLElement | null;
}

function usable(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element.isConnected && element !== element.ownerDocument.body;
}

/**
 * The open dialogs, newest last. Only the newest one answers the keyboard, and it is drawn above
 * the others whichever comes first in the page's markup: a pairing request that arrives while the
 * photo viewer is open puts its dialog over the viewer, and the viewer waits beneath it.
 */
class DialogStack {
  open = $state.raw<OpenDialog[]>([]);

  push(dialog: OpenDialog): void {
    this.open = [...this.open, dialog];
  }

  isTop(dialog: OpenDialog): boolean {
    return this.open[this.open.length - 1] === dialog;
  }

  depth(dialog: OpenDialog): number {
    return this.open.indexOf(dialog);
  }

  /** The dialog has closed: the focus goes back where it was when it opened. */
  close(dialog: OpenDialog): void {
    const at = this.open.indexOf(dialog);
    if (at < 0) return;
    const wasTop = at === this.open.length - 1;
    this.open = this.open.filter((other) => other !== dialog);
    if (!wasTop) {
      // A dialog beneath closed first: those above it that would have gone back into it go back
      // to where it would have.
      for (const above of this.open.slice(at)) {
        if (above.previous === null || dialog.panel.contains(above.previous)) {
          above.previous = dialog.previous;
          above.fallback = dialog.fallback;
        }
      }
      return;
    }
    if (usable(dialog.previous)) {
      dialog.previous.focus();
      return;
    }
    // What had the focus is gone (the banner that opened the dialog is drawn again only once the
    // dialog has gone, say): once the page has redrawn, the dialog beneath, the caller's choice or
    // the page's heading.
    void tick().then(() => {
      const top = this.open[this.open.length - 1];
      if (top !== undefined) {
        if (!top.panel.contains(document.activeElement)) firstFocus(top.panel).focus();
        return;
      }
      if (usable(document.activeElement)) return;
      const target = dialog.fallback?.() ?? pageHeading();
      if (target !== null) focusElement(target);
    });
  }
}

export const dialogStack = new DialogStack();
