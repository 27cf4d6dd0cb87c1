import { describe, expect, it } from 'vitest';
import { fallbackAfterImageError, loadOriginal, loadVideo, originalDataUrl, retryVideoAsThumb } from './viewerLoad';

describe('the original as a data address', () => {
  const cases: [unknown, string][] = [
    ['IMAGE/PNG', 'image/png'],
    ['image/svg+xml', 'image/svg+xml'],
    ['image/x-canon-cr2', 'image/x-canon-cr2'],
    ['application/pdf', 'image/jpeg'],
    ['image/', 'image/jpeg'],
    ['image/p ng', 'image/jpeg'],
    ['image/.png', 'image/jpeg'],
    [undefined, 'image/jpeg'],
  ];
  it.each(cases)('%s gives %s', (type, expected) => {
    expect(originalDataUrl({ media_type: type, data_base64: 'QQ==' })).toBe(`data:${expected};base64,QQ==`);
  });
});

type Answers = Record<string, () => unknown>;
const caller = (answers: Answers, calls: string[] = []) => async (method: string, args: Record<string, unknown>) => {
  calls.push(`${method}:${JSON.stringify(args)}`);
  return answers[method]();
};
const fail = () => Promise.reject('no');

describe('viewer loaders fall back to the 1024 thumbnail, then to failure', () => {
  const cases: { name: string; answers: Answers; cancelled?: boolean; kind: string }[] = [
    { name: 'original', answers: { 'asset.original': () => ({ data_base64: 'O' }) }, kind: 'original' },
    { name: 'thumbnail', answers: { 'asset.original': fail, 'thumb.get': () => ({ jpeg_base64: 'T' }) }, kind: 'thumb' },
    { name: 'both fail', answers: { 'asset.original': fail, 'thumb.get': fail }, kind: 'failed' },
    { name: 'late answer', answers: { 'asset.original': () => ({}) }, cancelled: true, kind: 'cancelled' },
  ];
  it.each(cases)('picture: $name', async ({ answers, cancelled, kind }) => {
    const calls: string[] = [];
    const result = await loadOriginal({ call: caller(answers, calls), isCancelled: () => cancelled === true }, { hash: 'h' });
    expect(result.kind).toBe(kind);
    if (kind === 'thumb') expect(calls[1]).toBe('thumb.get:{"hash":"h","size":1024}');
  });

  it('video: granted file, else the still picture', async () => {
    const env = (grant: () => Promise<unknown>) => ({
      call: caller({ 'thumb.get': () => ({ jpeg_base64: 'T' }) }),
      isCancelled: () => false,
      invoke: grant,
      mediaUrl: (path: string) => `http://asset.localhost/${encodeURIComponent(path)}`,
    });
    expect(await loadVideo(env(async () => 'D:\\Lib\\a b.webm'), { hash: 'h' })).toEqual({
      kind: 'video',
      path: 'D:\\Lib\\a b.webm',
      src: 'http://asset.localhost/D%3A%5CLib%5Ca%20b.webm',
    });
    expect(await loadVideo(env(fail), { hash: 'h' })).toEqual({ kind: 'thumb', src: 'data:image/jpeg;base64,T' });
  });

  it('an image error falls back once and is ignored after the viewer moved on', async () => {
    const call = caller({ 'thumb.get': () => ({ jpeg_base64: 'T' }) });
    const run = (showingOriginal: boolean, active: boolean) =>
      fallbackAfterImageError({ call, hash: 'h', showingOriginal, isActive: () => active });
    expect((await run(true, true)).kind).toBe('thumb');
    expect((await run(false, true)).kind).toBe('failed');
    expect((await run(true, false)).kind).toBe('ignored');
    let active = true;
    const moving = fallbackAfterImageError({
      call: async () => {
        active = false;
        return { jpeg_base64: 'T' };
      },
      hash: 'h',
      showingOriginal: true,
      isActive: () => active,
    });
    expect((await moving).kind).toBe('ignored');
  });

  it('a video error of an older opening is ignored', async () => {
    const loadThumb = async () => ({ kind: 'thumb' as const, src: 'x' });
    expect(await retryVideoAsThumb({ token: { hash: 'h' }, isActive: () => false, loadThumb })).toBe('ignored');
    expect(await retryVideoAsThumb({ token: null, isActive: () => true, loadThumb })).toBe('ignored');
    expect(await retryVideoAsThumb({ token: { hash: 'h' }, isActive: () => true, loadThumb })).toEqual({
      kind: 'applied',
      result: { kind: 'thumb', src: 'x' },
    });
  });
});
