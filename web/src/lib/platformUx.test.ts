import { describe, expect, it } from 'vitest';
import { closeToTrayHint, createPlatformUx, shouldShowTrayHint, usesOverlayTitlebar, wizardVariant } from './platformUx';
import { FakeBridge } from '../testing/fakeBridge';

const WINDOWS = { close_to_tray_hint: true, overlay_titlebar: false, sleep_owner: 'daemon' };

describe('platformUx', () => {
  it('shares one request between callers and holds the answer', async () => {
    const fake = new FakeBridge({ platform_ux: WINDOWS });
    const platformUx = createPlatformUx(fake);
    const [a, b] = await Promise.all([platformUx(), platformUx()]);
    await platformUx();
    expect(a).toEqual(WINDOWS);
    expect(b).toBe(a);
    expect(fake.callsOf('platform_ux')).toHaveLength(1);
  });

  it('asks again after a failure', async () => {
    let attempts = 0;
    const fake = new FakeBridge({
      platform_ux: () => {
        attempts += 1;
        if (attempts === 1) throw 'not yet';
        return WINDOWS;
      },
    });
    const platformUx = createPlatformUx(fake);
    const first = [platformUx(), platformUx()];
    for (const request of first) await expect(request).rejects.toBe('not yet');
    await expect(platformUx()).resolves.toEqual(WINDOWS);
    expect(attempts).toBe(2);
  });
});

describe('accessors', () => {
  it('read the Windows answer', () => {
    expect(closeToTrayHint(WINDOWS)).toBe(true);
    expect(usesOverlayTitlebar(WINDOWS)).toBe(false);
    expect(wizardVariant(WINDOWS)).toBe('daemon-sleep');
    expect(wizardVariant({ ...WINDOWS, sleep_owner: 'user' })).toBe('user-sleep');
  });

  const bad: { name: string; ux: unknown; read: (ux: unknown) => unknown; accessor: string }[] = [
    { name: 'number for a flag', ux: { ...WINDOWS, close_to_tray_hint: 1 }, read: closeToTrayHint, accessor: 'closeToTrayHint' },
    { name: 'text for a flag', ux: { ...WINDOWS, overlay_titlebar: 'true' }, read: usesOverlayTitlebar, accessor: 'usesOverlayTitlebar' },
    { name: 'null flag', ux: { ...WINDOWS, overlay_titlebar: null }, read: usesOverlayTitlebar, accessor: 'usesOverlayTitlebar' },
    { name: 'missing flag', ux: { sleep_owner: 'daemon' }, read: closeToTrayHint, accessor: 'closeToTrayHint' },
    { name: 'null result', ux: null, read: closeToTrayHint, accessor: 'closeToTrayHint' },
    { name: 'unknown sleep owner', ux: { ...WINDOWS, sleep_owner: 'system' }, read: wizardVariant, accessor: 'wizardVariant' },
  ];
  for (const c of bad) {
    it(`throws for a ${c.name}`, () => {
      expect(() => c.read(c.ux)).toThrow(`platformUx.${c.accessor}: unsupported platform capabilities ${JSON.stringify(c.ux)}`);
    });
  }
});

describe('shouldShowTrayHint', () => {
  const cases: [boolean, string | null, boolean][] = [
    [true, null, true],
    [true, '', true],
    [true, '1', false],
    [false, null, false],
    [false, '', false],
    [false, '1', false],
  ];
  for (const [hint, stored, want] of cases) {
    it(`hint ${hint}, stored ${JSON.stringify(stored)}`, () => {
      expect(shouldShowTrayHint({ ...WINDOWS, close_to_tray_hint: hint }, stored)).toBe(want);
    });
  }
});
