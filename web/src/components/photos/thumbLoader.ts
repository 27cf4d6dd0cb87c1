export interface ThumbResult {
  jpeg_base64?: string;
  placeholder?: boolean;
  retry_after_ms?: unknown;
}

export type Cancel = () => void;

export interface ThumbEnv {
  call: (method: string, args: Record<string, unknown>) => Promise<unknown>;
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
    env.onSrc(JPEG_DATA_PREFIX + String(result.jpeg_base64 ?? ''));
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
