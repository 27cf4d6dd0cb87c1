import { JPEG_DATA_PREFIX } from '../photos/thumbLoader';

export const VIEWER_THUMB_SIZE = 1024;

export type ViewerResult =
  | { kind: 'video'; src: string; path: string }
  | { kind: 'original'; src: string }
  | { kind: 'thumb'; src: string }
  | { kind: 'failed' }
  | { kind: 'cancelled' };

type Call = (method: string, args: Record<string, unknown>) => Promise<unknown>;

export interface LoadEnv {
  call: Call;
  isCancelled: () => boolean;
}

export interface VideoEnv extends LoadEnv {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  mediaUrl: (path: string) => string;
}

interface Target {
  hash: string;
  size?: number;
}

export async function loadViewerThumb(env: LoadEnv, target: Target): Promise<ViewerResult> {
  let result: ViewerResult;
  try {
    const answer = (await env.call('thumb.get', { hash: target.hash, size: target.size ?? VIEWER_THUMB_SIZE })) as {
      jpeg_base64?: unknown;
    } | null;
    result = { kind: 'thumb', src: JPEG_DATA_PREFIX + String(answer?.jpeg_base64 ?? '') };
  } catch {
    result = { kind: 'failed' };
  }
  return env.isCancelled() ? { kind: 'cancelled' } : result;
}

export async function loadVideo(env: VideoEnv, target: Target): Promise<ViewerResult> {
  try {
    const path = await env.invoke('allow_media_scope', { hash: target.hash });
    if (env.isCancelled()) return { kind: 'cancelled' };
    const text = String(path);
    return { kind: 'video', path: text, src: env.mediaUrl(text) };
  } catch {
    return loadViewerThumb(env, target);
  }
}

const IMAGE_TYPE = /^image\/[a-z0-9][a-z0-9.+-]*$/;

export function originalDataUrl(original: { media_type?: unknown; data_base64?: unknown } | null): string {
  const type = typeof original?.media_type === 'string' ? original.media_type.toLowerCase() : '';
  return `data:${IMAGE_TYPE.test(type) ? type : 'image/jpeg'};base64,${String(original?.data_base64 ?? '')}`;
}

export async function loadOriginal(env: LoadEnv, target: Target): Promise<ViewerResult> {
  let original: { media_type?: unknown; data_base64?: unknown } | null;
  try {
    original = (await env.call('asset.original', { hash: target.hash })) as typeof original;
  } catch {
    if (env.isCancelled()) return { kind: 'cancelled' };
    return loadViewerThumb(env, { hash: target.hash, size: VIEWER_THUMB_SIZE });
  }
  if (env.isCancelled()) return { kind: 'cancelled' };
  return { kind: 'original', src: originalDataUrl(original) };
}

export async function fallbackAfterImageError(options: {
  call: Call;
  hash: string;
  showingOriginal: boolean;
  isActive: () => boolean;
}): Promise<ViewerResult | { kind: 'ignored' }> {
  if (!options.isActive()) return { kind: 'ignored' };
  if (!options.showingOriginal) return { kind: 'failed' };
  const result = await loadViewerThumb({ call: options.call, isCancelled: () => !options.isActive() }, { hash: options.hash });
  return result.kind === 'cancelled' ? { kind: 'ignored' } : result;
}

export async function retryVideoAsThumb(options: {
  token: { hash: string } | null;
  isActive: () => boolean;
  loadThumb: (hash: string) => Promise<ViewerResult>;
}): Promise<'ignored' | { kind: 'applied'; result: ViewerResult }> {
  if (!options.token || !options.isActive()) return 'ignored';
  const result = await options.loadThumb(options.token.hash);
  if (!options.isActive()) return 'ignored';
  return { kind: 'applied', result };
}
