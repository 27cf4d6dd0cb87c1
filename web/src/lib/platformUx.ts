import type { Bridge } from './bridge';

export interface PlatformUx {
  close_to_tray_hint: boolean;
  overlay_titlebar: boolean;
  sleep_owner: 'user' | 'daemon';
}

export type AskPlatformUx = () => Promise<PlatformUx>;

export const TRAY_HINT_KEY = 'tvx.trayHintShown';

/** The platform flags, asked once for the life of the page; a failure is asked again next time. */
export function createPlatformUx(bridge: Pick<Bridge, 'invoke'>): AskPlatformUx {
  let held: Promise<PlatformUx> | null = null;
  return () => {
    if (held) return held;
    const request = bridge.invoke<PlatformUx>('platform_ux').catch((error: unknown) => {
      if (held === request) held = null;
      throw error;
    });
    held = request;
    return request;
  };
}

function unsupported(name: string, ux: unknown): Error {
  return new Error(`platformUx.${name}: unsupported platform capabilities ${JSON.stringify(ux ?? null)}`);
}

function flag(ux: unknown, member: keyof PlatformUx, name: string): boolean {
  const value = ux !== null && typeof ux === 'object' ? (ux as Record<string, unknown>)[member] : undefined;
  if (typeof value !== 'boolean') throw unsupported(name, ux);
  return value;
}

export function closeToTrayHint(ux: unknown): boolean {
  return flag(ux, 'close_to_tray_hint', 'closeToTrayHint');
}

export function usesOverlayTitlebar(ux: unknown): boolean {
  return flag(ux, 'overlay_titlebar', 'usesOverlayTitlebar');
}

export function wizardVariant(ux: unknown): 'user-sleep' | 'daemon-sleep' {
  const owner = ux !== null && typeof ux === 'object' ? (ux as Record<string, unknown>).sleep_owner : undefined;
  if (owner === 'user') return 'user-sleep';
  if (owner === 'daemon') return 'daemon-sleep';
  throw unsupported('wizardVariant', ux);
}

export function shouldShowTrayHint(ux: unknown, storedFlag: string | null): boolean {
  return closeToTrayHint(ux) && (storedFlag === null || storedFlag === '');
}
