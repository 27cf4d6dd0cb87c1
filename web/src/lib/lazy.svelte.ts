/**
 * A part of the page built into a chunk of its own: fetched the first time it is drawn, or earlier
 * when the page has nothing else to do. The first paint then waits only for the frame and the page
 * it shows.
 */
export class Lazy<T> {
  #value = $state.raw<T | null>(null);
  #loading: Promise<T> | null = null;
  readonly #load: () => Promise<{ default: T }>;

  constructor(load: () => Promise<{ default: T }>) {
    this.#load = load;
  }

  /** The part once it is here, null before; asking starts the fetch. */
  get current(): T | null {
    if (this.#value === null) void this.load();
    return this.#value;
  }

  /** The part once it is here, null before; asking fetches nothing. */
  get loaded(): T | null {
    return this.#value;
  }

  /**
   * A chunk that cannot be read is a broken installation: the failure is left unhandled, so the
   * fatal-error guard shows it.
   */
  load(): Promise<T> {
    this.#loading ??= this.#load().then((module) => (this.#value = module.default));
    return this.#loading;
  }
}

/**
 * Runs `fn` once the page is idle after its first frames: fetching what is drawn later must not
 * compete with the first paint.
 */
export function whenIdle(win: Pick<Window, 'setTimeout'> & Partial<Pick<Window, 'requestIdleCallback'>>, fn: () => void): void {
  if (typeof win.requestIdleCallback === 'function') win.requestIdleCallback(() => fn(), { timeout: 2_000 });
  else win.setTimeout(fn, 200);
}
