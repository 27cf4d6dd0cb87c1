export const SERVICE_STATES = ['not_configured', 'stopped', 'starting', 'running', 'unreachable'] as const;
export type ServiceState = (typeof SERVICE_STATES)[number];

export interface ServiceStatus {
  version?: string;
  shell_relation?: string | null;
  low_space_notice?: { free_bytes?: number } | null;
  library_missing?: boolean;
  library_missing_picked?: number;
  library_dir?: string;
  relocating?: boolean;
  relocate_to?: string;
  relocate_done_bytes?: number;
  relocate_total_bytes?: number;
  relocate_error?: string | null;
  relocate_leftover?: string | null;
  pending_pairs?: number;
  paired_devices?: number;
  disconnected_devices?: number;
  removed_devices?: number;
  photo_count?: number;
  photo_sources?: number;
  disk_free_bytes?: number;
  disk_total_bytes?: number;
  disk_encryption?: string;
  desktop_name?: string;
  desktop_fingerprint?: string;
  [member: string]: unknown;
}

/**
 * What the service last said, as every page reads it: its status and its device list, each with
 * when it was said (0: not yet), and whether the service runs now. A failed read leaves all that as
 * it was and is told apart, in `readFailed`.
 */
export interface ServiceRecord {
  status: ServiceStatus | null;
  statusAt: number;
  running: boolean;
  devices: ReadonlyArray<{ node_id?: string; [member: string]: unknown }>;
  devicesAt: number;
  /** What is said of the last read, not of the service: it could not be read. */
  readFailed: boolean;
}

export interface ServiceBlocker {
  id: 'service_starting' | 'service_stopped_outside' | 'service_unreachable' | 'service_down' | 'relocating' | 'library_missing';
  tone: 'waiting' | 'idle' | 'act';
  headlineKey: string;
  pillKey: string;
}

export function parseServiceState(payload: unknown): ServiceState | null {
  if (payload === null || typeof payload !== 'object') return null;
  const state = (payload as { state?: unknown }).state;
  return (SERVICE_STATES as readonly unknown[]).includes(state) ? (state as ServiceState) : null;
}

export function isServiceRunning(state: string): boolean {
  return state === 'running';
}

export function isServiceActive(state: string): boolean {
  return state === 'running' || state === 'starting';
}

export function serviceAction(state: string): 'start' | 'restart' | null {
  if (state === 'stopped') return 'start';
  if (state === 'unreachable') return 'restart';
  return null;
}

export function serviceLabelKey(state: string): string {
  if (state === 'running') return 'ui.service_running_long';
  if (state === 'starting') return 'ui.starting';
  return 'ui.offline_banner';
}

export function serviceOfflineKey(state: string): string {
  return state === 'stopped' ? 'ui.service_stopped' : 'ui.offline_action';
}

export function serviceBlocker(
  state: string,
  status: ServiceStatus | null,
  reason: string | null,
): ServiceBlocker | null {
  if (state === 'starting') {
    return {
      id: 'service_starting',
      tone: 'waiting',
      headlineKey: 'ui.blocked_service_starting',
      pillKey: 'ui.blocked_service_starting_pill',
    };
  }
  if (state === 'stopped' && reason === 'stopped outside') {
    return {
      id: 'service_stopped_outside',
      tone: 'idle',
      headlineKey: 'ui.blocked_service_stopped_outside',
      pillKey: 'ui.blocked_service_down_pill',
    };
  }
  // The shell lost the service and tries to bring it back: nothing says it stopped, and most often
  // it runs again within a second.
  if (state === 'unreachable') {
    return {
      id: 'service_unreachable',
      tone: 'act',
      headlineKey: 'ui.blocked_service_unreachable',
      pillKey: 'ui.blocked_service_unreachable_pill',
    };
  }
  if (state !== 'running') {
    return {
      id: 'service_down',
      tone: 'act',
      headlineKey: 'ui.blocked_service_down',
      pillKey: 'ui.blocked_service_down_pill',
    };
  }
  if (status && status.relocating === true) {
    return { id: 'relocating', tone: 'waiting', headlineKey: 'ui.blocked_relocating', pillKey: 'ui.blocked_relocating_pill' };
  }
  if (status && status.library_missing === true) {
    return {
      id: 'library_missing',
      tone: 'act',
      headlineKey: 'ui.blocked_library_missing',
      pillKey: 'ui.blocked_library_missing_pill',
    };
  }
  return null;
}

export interface PillView {
  modifier: 'ok' | 'bad' | 'wait' | null;
  labelKey: string;
}

export function pillView(state: string, blocker: ServiceBlocker | null): PillView {
  if (!blocker) return { modifier: 'ok', labelKey: serviceLabelKey(state) };
  const modifier = blocker.tone === 'act' ? 'bad' : blocker.tone === 'waiting' ? 'wait' : null;
  return { modifier, labelKey: blocker.pillKey };
}
