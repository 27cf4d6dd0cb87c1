export interface ThumbResult {
  jpeg_base64?: string;
  placeholder?: boolean;
  retry_after_ms?: unknown;
}

export type Cancel = () => void;

/** How many thumbnails the grid keeps after their tiles left the drawn area. */
export const THUMB_CACHE_SIZE = 600;

/**
 * The thumbnails shown most recently, so that scrolling back draws them without asking the
 * service again; the oldest goes once more than `limit` are held. Placeholders are not kept.
 */
export class ThumbCache {
  readonly limit: number;
  #entries = new Map<string, string>();

  constructor(limit = THUMB_CACHE_SIZE) {
    this.limit = limit;
  }

  get size(): number {
    return this.#entries.size;
  }

  get(key: string): string | undefined {
    const src = this.#entries.get(key);
    if (src !== undefined) {
      this.#entries.delete(key);
      this.#entries.set(key, src);
    }
    return src;
  }

  /** Lets every thumbnail go; tiles still drawn keep showing theirs. */
  clear(): void {
    this.#entries.clear();
  }

  /**
   * Clears the cache whenever the window is hidden (closed to the tray): a window nobody sees
   * holds no thumbnails, and the tiles drawn when it shows again ask for theirs anew.
   */
  releaseWhenHidden(doc: Pick<Document, 'hidden' | 'addEventListener' | 'removeEventListener'>): () => void {
    const onChange = () => {
      if (doc.hidden) this.clear();
    };
    doc.addEventListener('visibilitychange', onChange);
    return () => doc.removeEventListener('visibilitychange', onChange);
  }

  keep(key: string, src: string): void {
    this.#entries.delete(key);
    this.#entries.set(key, src);
    for (const oldest of this.#entries.keys()) {
      if (this.#entries.size <= this.limit) break;
      this.#entries.delete(oldest);
    }
  }
}

export function thumbKey(hash: string, size: number): string {
  return `${size}:${hash}`;
}

export interface ThumbEnv {
  call: (method: string, args: Record<string, unknown>) => Promise<unknown>;
  cache?: ThumbCache;
  schedule: (ms: number, fn: () => void) => Cancel;
  whenVisible: (fn: () => void) => Cancel;
  onSrc: (src: string) => void;
  onFailed: () => void;
}

export interface ThumbTarget {
  hash: () => string;
  size: () => number;
}

export const JPEG_DATA_PREFIX = 'data:image/jpeg;base64,';

/** One tile's thumbnail requests: a load, one retry of a placeholder, retries after the service returns. */
export function createThumbLoader(env: ThumbEnv, target: ThumbTarget) {
  let retried = false;
  let disposed = false;
  let failed = false;
  let cancelRetry: Cancel | null = null;
  let cancelFailureRetry: Cancel | null = null;

  async function load(): Promise<void> {
    failed = false;
    const key = thumbKey(target.hash(), target.size());
    const kept = env.cache?.get(key);
    if (kept !== undefined) {
      env.onSrc(kept);
      return;
    }
    let result: ThumbResult;
    try {
      result = ((await env.call('thumb.get', { hash: target.hash(), size: target.size() })) ?? {}) as ThumbResult;
    } catch {
      if (disposed) return;
      failed = true;
      env.onFailed();
      return;
    }
    if (disposed) return;
    const src = JPEG_DATA_PREFIX + String(result.jpeg_base64 ?? '');
    if (result.placeholder !== true) env.cache?.keep(key, src);
    env.onSrc(src);
    const wait = typeof result.retry_after_ms === 'number' ? result.retry_after_ms : 0;
    if (result.placeholder === true && wait > 0 && !retried) {
      retried = true;
      cancelRetry = env.schedule(wait, () => {
        cancelRetry = env.whenVisible(() => {
          cancelRetry = null;
          if (!disposed) void load();
        });
      });
    }
  }

  function retryFailed(): void {
    if (disposed || !failed) return;
    cancelFailureRetry?.();
    cancelFailureRetry = env.whenVisible(() => {
      cancelFailureRetry = null;
      if (!disposed && failed) void load();
    });
  }

  function dispose(): void {
    disposed = true;
    cancelRetry?.();
    cancelFailureRetry?.();
    cancelRetry = null;
    cancelFailureRetry = null;
  }

  return { load, retryFailed, dispose };
}

/** The scrolling box that clips an element; its margins count against that box, not the window. */
export function scrollRootOf(element: Element): Element | null {
  return element.closest('[data-scroll-root]');
}

/** Runs fn once when the element first intersects the visible area widened by `margin`. */
export function onceVisible(element: Element, fn: () => void, margin = '0px'): Cancel {
  const observer = new IntersectionObserver(
    (entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      observer.disconnect();
      fn();
    },
    { root: scrollRootOf(element), rootMargin: margin },
  );
  observer.observe(element);
  return () => observer.disconnect();
}
