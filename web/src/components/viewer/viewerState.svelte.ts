import type { AppPart } from '../../lib/app.svelte';
import type { Bridge } from '../../lib/bridge';
import type { DaemonCall } from '../../lib/daemon';
import { translate } from '../../lib/i18n';
import type { ShowErrorToast } from '../../lib/toasts';
import type { TimelineItem } from '../photos/timeline';
import {
  fallbackAfterImageError,
  loadOriginal,
  loadVideo,
  loadViewerThumb,
  retryVideoAsThumb,
  type ViewerResult,
} from './viewerLoad';

export function isVideoItem(item: TimelineItem): boolean {
  return String(item.media_type ?? '').startsWith('video');
}

/**
 * What the viewer says when neither the item nor its thumbnail could be loaded: a photo's failure
 * for a photo, a video's for a video, and, while the service does not run, that this is why.
 */
export function failureLines(item: TimelineItem | null, running: boolean): string[] {
  const lines = [translate(item !== null && isVideoItem(item) ? 'ui.video_load_failed' : 'ui.photo_load_failed')];
  if (!running) lines.push(translate('ui.viewer_service_stopped'));
  return lines;
}

/** The viewer dialog's state; every opening cancels the answers that belong to the one before. */
export class ViewerState implements AppPart {
  item = $state.raw<TimelineItem | null>(null);
  imageSrc = $state<string | null>(null);
  showingOriginal = $state(false);
  assetPath = $state<string | null>(null);
  videoSrc = $state<string | null>(null);
  failed = $state(false);
  videoToken = $state.raw<{ gen: number; hash: string } | null>(null);
  videoGeneration = 0;
  #cancelRun: (() => void) | null = null;
  #bridge: Bridge;
  #call: DaemonCall;
  #showErrorToast: ShowErrorToast;

  constructor(deps: { bridge: Bridge; call: DaemonCall; showErrorToast: ShowErrorToast }) {
    this.#bridge = deps.bridge;
    this.#call = deps.call;
    this.#showErrorToast = deps.showErrorToast;
  }

  #callFn = (method: string, args: Record<string, unknown>) => this.#call(method, args);

  open = (item: TimelineItem | null): void => {
    this.#cancelRun?.();
    this.#cancelRun = null;
    this.item = item;
    this.imageSrc = null;
    this.assetPath = null;
    this.videoSrc = null;
    this.videoToken = null;
    this.showingOriginal = false;
    this.failed = false;
    if (item === null) return;
    let cancelled = false;
    this.#cancelRun = () => (cancelled = true);
    const env = { call: this.#callFn, isCancelled: () => cancelled };
    if (isVideoItem(item)) {
      this.videoGeneration += 1;
      this.videoToken = { gen: this.videoGeneration, hash: item.hash };
      void loadVideo(
        { ...env, invoke: (command, args) => this.#bridge.invoke(command, args), mediaUrl: (path) => this.#bridge.mediaUrl(path) },
        { hash: item.hash },
      ).then((result) => {
        if (cancelled) return;
        if (result.kind === 'video') {
          this.assetPath = result.path;
          this.videoSrc = result.src;
        } else this.#applyStill(result);
      });
      return;
    }
    void loadOriginal(env, { hash: item.hash }).then(async (result) => {
      if (!cancelled) this.#applyStill(result);
      try {
        const answer = (await this.#call<{ path?: unknown } | null>('asset.path', { hash: item.hash })) ?? {};
        if (!cancelled && typeof answer.path === 'string') this.assetPath = answer.path;
      } catch {
        // The picture shows all the same; only the reveal stays disabled.
      }
    });
  };

  close = (): void => this.open(null);

  /** The service runs again: a photo that could not be loaded is asked for anew. */
  serviceReturned(): void {
    if (this.item !== null && this.failed) this.open(this.item);
  }

  // A picture whose original and thumbnail both failed shows the failure text rather than
  // "Loading…" for ever.
  #applyStill(result: ViewerResult): void {
    if (result.kind === 'original' || result.kind === 'thumb') {
      this.showingOriginal = result.kind === 'original';
      this.imageSrc = result.src;
    } else if (result.kind === 'failed') {
      this.imageSrc = null;
      this.failed = true;
    }
  }

  onImageError = async (element: HTMLElement): Promise<void> => {
    const hash = element.dataset.imgHash;
    if (!hash) return;
    const result = await fallbackAfterImageError({
      call: this.#callFn,
      hash,
      showingOriginal: this.showingOriginal,
      isActive: () => this.item?.hash === hash,
    });
    if (result.kind === 'ignored' || result.kind === 'cancelled') return;
    this.#applyStill(result);
  };

  onVideoError = async (element: HTMLElement): Promise<void> => {
    const gen = Number(element.dataset.videoGen);
    const hash = element.dataset.videoHash ?? '';
    if (!Number.isInteger(gen) || hash === '') return;
    const outcome = await retryVideoAsThumb({
      token: { hash },
      isActive: () => this.videoToken?.gen === gen && this.videoToken?.hash === hash,
      loadThumb: (h) => loadViewerThumb({ call: this.#callFn, isCancelled: () => false }, { hash: h }),
    });
    if (outcome === 'ignored') return;
    this.videoSrc = null;
    this.#applyStill(outcome.result);
  };

  reveal = async (): Promise<void> => {
    if (this.assetPath === null || this.item === null) return;
    try {
      await this.#bridge.invoke('reveal_asset', { hash: this.item.hash });
    } catch (error) {
      this.#showErrorToast(error, 'ui.reveal_failed');
    }
  };
}
