import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../../testing/fakeBridge';
import { failureLines, ViewerState } from './viewerState.svelte';
import { translate } from '../../lib/i18n';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the viewer state', () => {
  it('ignores an original that arrives after the viewer moved on to another item', async () => {
    const originals = { a: deferred<unknown>(), b: deferred<unknown>() };
    const call = vi.fn((method: string, args: { hash: 'a' | 'b' }) =>
      method === 'asset.original' ? originals[args.hash].promise : Promise.resolve({ path: `D:\\${args.hash}.jpg` }),
    );
    const viewer = new ViewerState({ bridge: new FakeBridge(), call: call as never, showErrorToast: vi.fn() });
    viewer.open({ hash: 'a', media_type: 'image/jpeg' });
    viewer.open({ hash: 'b', media_type: 'image/jpeg' });
    expect(viewer.imageSrc).toBeNull();
    originals.b.resolve({ media_type: 'image/jpeg', data_base64: 'Qg==' });
    await settle();
    originals.a.resolve({ media_type: 'image/png', data_base64: 'QQ==' });
    await settle();
    expect([viewer.item?.hash, viewer.imageSrc, viewer.assetPath]).toEqual(['b', 'data:image/jpeg;base64,Qg==', 'D:\\b.jpg']);
    // The late opening still asks for its path (it goes out whatever the outcome) but changes nothing.
    expect(call.mock.calls.filter(([m]) => m === 'asset.path').map(([, a]) => a)).toEqual([{ hash: 'b' }, { hash: 'a' }]);
  });

  it('asks again for a photo it could not load once the service runs again, and only for that', async () => {
    let up = false;
    const call = vi.fn(async (method: string, args: { hash: string }) => {
      if (!up) throw JSON.stringify({ key: 'ui.err_connect', params: {} });
      return method === 'asset.path' ? { path: `/l/${args.hash}.jpg` } : { media_type: 'image/jpeg', data_base64: 'QQ==' };
    });
    const viewer = new ViewerState({ bridge: new FakeBridge(), call: call as never, showErrorToast: vi.fn() });
    viewer.open({ hash: 'a', media_type: 'image/jpeg' });
    await settle();
    expect(viewer.failed).toBe(true);
    up = true;
    viewer.serviceReturned();
    await settle();
    expect([viewer.failed, viewer.imageSrc, viewer.assetPath]).toEqual([false, 'data:image/jpeg;base64,QQ==', '/l/a.jpg']);
    // A photo shown, or none, is not read again.
    const asked = call.mock.calls.length;
    viewer.serviceReturned();
    viewer.close();
    viewer.serviceReturned();
    expect(call.mock.calls.length).toBe(asked);
  });

  it('keeps the closed state when the answers of a closed opening arrive', async () => {
    const late = deferred<unknown>();
    const call = vi.fn(() => late.promise);
    const viewer = new ViewerState({ bridge: new FakeBridge(), call: call as never, showErrorToast: vi.fn() });
    viewer.open({ hash: 'a' });
    viewer.close();
    late.resolve({ data_base64: 'QQ==', path: 'D:\\a.jpg' });
    await settle();
    expect([viewer.item, viewer.imageSrc, viewer.assetPath, viewer.failed]).toEqual([null, null, null, false]);
  });

  it('takes "video" and "video/mp4" as videos, and ignores the error of an earlier opening of the same video', async () => {
    const bridge = new FakeBridge({ allow_media_scope: 'D:\\v.mp4' });
    const call = vi.fn(async () => ({ jpeg_base64: 'T' }));
    const viewer = new ViewerState({ bridge, call: call as never, showErrorToast: vi.fn() });
    viewer.open({ hash: 'v', media_type: 'video' });
    await settle();
    expect(viewer.videoSrc).toBe('http://asset.localhost/D%3A%5Cv.mp4');
    const first = { dataset: { videoGen: String(viewer.videoToken!.gen), videoHash: 'v' } } as unknown as HTMLElement;
    viewer.open({ hash: 'v', media_type: 'video/mp4' });
    await settle();
    expect(viewer.videoToken?.gen).toBe(2);
    await viewer.onVideoError(first);
    expect(viewer.videoSrc).not.toBeNull();
    const second = { dataset: { videoGen: '2', videoHash: 'v' } } as unknown as HTMLElement;
    await viewer.onVideoError(second);
    expect([viewer.videoSrc, viewer.imageSrc, viewer.assetPath]).toEqual([null, 'data:image/jpeg;base64,T', 'D:\\v.mp4']);
  });

  it('reveals through the shell with the hash, and toasts a failure', async () => {
    const bridge = new FakeBridge({ reveal_asset: () => Promise.reject('{"key":"ui.err_generic","params":{}}') });
    const showErrorToast = vi.fn();
    const viewer = new ViewerState({ bridge, call: (async () => ({ path: 'D:\\p.jpg' })) as never, showErrorToast });
    viewer.open({ hash: 'p' });
    await settle();
    await viewer.reveal();
    expect(bridge.callsOf('reveal_asset').map((c) => c.args)).toEqual([{ hash: 'p' }]);
    expect(showErrorToast).toHaveBeenCalledWith('{"key":"ui.err_generic","params":{}}', 'ui.reveal_failed');
  });
});

describe('what the viewer says when nothing could be loaded', () => {
  const cases = [
    { name: 'a photo, the service running', item: { hash: 'a', media_type: 'image' }, running: true, lines: ['ui.photo_load_failed'] },
    { name: 'an undated item of no type', item: { hash: 'a' }, running: true, lines: ['ui.photo_load_failed'] },
    {
      name: 'a photo, the service stopped',
      item: { hash: 'a', media_type: 'image' },
      running: false,
      lines: ['ui.photo_load_failed', 'ui.viewer_service_stopped'],
    },
    { name: 'a video', item: { hash: 'v', media_type: 'video/mp4' }, running: true, lines: ['ui.video_load_failed'] },
    {
      name: 'a video, the service stopped',
      item: { hash: 'v', media_type: 'video' },
      running: false,
      lines: ['ui.video_load_failed', 'ui.viewer_service_stopped'],
    },
  ];
  it.each(cases)('$name', ({ item, running, lines }) => {
    expect(failureLines(item, running)).toEqual(lines.map((key) => translate(key)));
  });

  it('fails a still whose original and thumbnail both fail', async () => {
    const call = vi.fn(() => Promise.reject(new Error('the service is not running')));
    const viewer = new ViewerState({ bridge: new FakeBridge(), call: call as never, showErrorToast: vi.fn() });
    viewer.open({ hash: 'a', media_type: 'image' });
    await settle();
    expect([viewer.failed, failureLines(viewer.item, false)[0]]).toEqual([true, translate('ui.photo_load_failed')]);
  });
});
