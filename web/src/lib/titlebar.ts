import { DRAG_REGION_ATTRIBUTE } from './bridge';
import { usesOverlayTitlebar, type AskPlatformUx } from './platformUx';

export function markDragRegions(root: Element): void {
  for (const element of root.querySelectorAll('.titlebar-drag-region')) {
    if (!element.hasAttribute(DRAG_REGION_ATTRIBUTE)) element.setAttribute(DRAG_REGION_ATTRIBUTE, '');
  }
}

export async function initOverlayTitlebar(platformUx: AskPlatformUx, doc: Document = document): Promise<void> {
  let flags: unknown;
  try {
    flags = await platformUx();
  } catch (error) {
    console.warn('[titlebar] platform_ux unavailable:', error);
    return;
  }
  const app = doc.getElementById('app');
  // A malformed flag throws here on purpose: the fatal-error guard shows it.
  if (!app || !usesOverlayTitlebar(flags)) return;
  app.classList.add('macos-overlay-titlebar');
  markDragRegions(app);
  new MutationObserver(() => markDragRegions(app)).observe(app, { childList: true, subtree: true });
}
