import type { Browser } from 'playwright-core';
import { CommandError, type FakeShell, type Scenario } from './fakeShell';

export interface Fixtures {
  jpegs: string[];
  webm: Buffer;
}

/** Small real pictures and a short WebM clip, drawn and recorded by the browser itself. */
export async function makeFixtures(browser: Browser, count = 12): Promise<Fixtures> {
  const page = await browser.newPage();
  try {
    const jpegs = await page.evaluate((n) => {
      const canvas = document.createElement('canvas');
      canvas.width = 256;
      canvas.height = 256;
      const g = canvas.getContext('2d')!;
      const out: string[] = [];
      for (let i = 0; i < n; i++) {
        const hue = (i * 47) % 360;
        const grad = g.createLinearGradient(0, 0, 256, 256);
        grad.addColorStop(0, `hsl(${hue} 45% 62%)`);
        grad.addColorStop(1, `hsl(${(hue + 50) % 360} 40% 32%)`);
        g.fillStyle = grad;
        g.fillRect(0, 0, 256, 256);
        g.fillStyle = `hsl(${(hue + 180) % 360} 50% 85% / 0.7)`;
        g.beginPath();
        g.arc(80 + ((i * 37) % 100), 90 + ((i * 53) % 80), 40 + (i % 4) * 10, 0, Math.PI * 2);
        g.fill();
        out.push(canvas.toDataURL('image/jpeg', 0.8).split(',')[1]);
      }
      return out;
    }, count);
    const webm = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 160;
      canvas.height = 120;
      const g = canvas.getContext('2d')!;
      const stream = canvas.captureStream(30);
      const recorder = new MediaRecorder(stream, { mimeType: 'video/webm;codecs=vp8' });
      const parts: Blob[] = [];
      recorder.ondataavailable = (event) => parts.push(event.data);
      const stopped = new Promise((resolve) => (recorder.onstop = resolve));
      recorder.start();
      for (let frame = 0; frame < 15; frame++) {
        g.fillStyle = `hsl(${frame * 20} 60% 50%)`;
        g.fillRect(0, 0, 160, 120);
        await new Promise((r) => setTimeout(r, 33));
      }
      recorder.stop();
      await stopped;
      const bytes = new Uint8Array(await new Blob(parts, { type: 'video/webm' }).arrayBuffer());
      let binary = '';
      for (const b of bytes) binary += String.fromCharCode(b);
      return btoa(binary);
    });
    return { jpegs, webm: Buffer.from(webm, 'base64') };
  } finally {
    await page.close();
  }
}

export interface Item {
  hash: string;
  taken_at: number | null;
  media_type: string;
  width: number;
  height: number;
  bytes: number;
  src_device: string;
}

export function makeItem(hash: string, takenAt: number | null, mediaType = 'image/jpeg'): Item {
  return { hash, taken_at: takenAt, media_type: mediaType, width: 4032, height: 3024, bytes: 2_400_000, src_device: 'n1' };
}

/** A timeline service over a list the test may change; the cursor is the offset of the next page. */
export function timelineScenario(scenario: Scenario, items: Item[], jpegs: string[]): Scenario {
  const jpegOf = (hash: string) => jpegs[[...hash].reduce((sum, c) => sum + c.charCodeAt(0), 0) % jpegs.length];
  return {
    ...scenario,
    daemon_timeline_page: (args: Record<string, unknown>) => {
      const start = typeof args.cursor === 'number' ? args.cursor : 0;
      const limit = Number(args.limit);
      const next = start + limit < items.length ? start + limit : null;
      return { items: items.slice(start, start + limit), next };
    },
    daemon_thumb_get: (args: Record<string, unknown>) => ({ jpeg_base64: jpegOf(String(args.hash)), placeholder: false }),
    daemon_asset_original: (args: Record<string, unknown>) => ({ media_type: 'image/jpeg', data_base64: jpegOf(String(args.hash)) }),
    daemon_asset_path: (args: Record<string, unknown>) => ({ path: `D:\\Tolvane Library\\${String(args.hash)}.jpg` }),
    allow_media_scope: () => {
      throw new CommandError('后台服务未返回资产路径');
    },
    reveal_asset: null,
  };
}

/** Hashes of the tiles the grid has drawn now. */
export function drawnHashes(shell: FakeShell): Promise<string[]> {
  return shell.page.$$eval('.photo-tile', (tiles) => tiles.map((t) => t.getAttribute('data-hash') ?? ''));
}
