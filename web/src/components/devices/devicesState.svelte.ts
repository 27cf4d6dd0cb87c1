import type { Bridge } from '../../lib/bridge';
import type { DaemonCall } from '../../lib/daemon';
import type { DeviceRecord } from '../../lib/app.svelte';
import { translate } from '../../lib/i18n';
import type { ShowErrorToast, ShowToast } from '../../lib/toasts';
import { byActivity, deviceDisplayName } from './deviceView';

export interface DevicesDeps {
  bridge: Pick<Bridge, 'invoke' | 'confirm'>;
  call: DaemonCall;
  showToast: ShowToast;
  showErrorToast: ShowErrorToast;
  refreshAll: () => Promise<void>;
}

/** Whether the device carries the id every action on it is sent with. */
export function hasId(device: DeviceRecord): boolean {
  return typeof device.node_id === 'string' && device.node_id !== '';
}

/** Rename in place, removal and the device folder; one rename field at a time. */
export class DevicesState {
  renameTarget = $state<{ nodeId: string; name: unknown } | null>(null);
  renameText = $state('');
  #deps: DevicesDeps;
  #shown: string[] = [];
  #held: string[] | null = null;

  constructor(deps: DevicesDeps) {
    this.#deps = deps;
  }

  /**
   * The rows as the page draws them: newest activity first, but held in place while a name is
   * typed, so that a refresh does not move (and so blur) the field; new rows go last meanwhile.
   */
  order(devices: readonly DeviceRecord[]): DeviceRecord[] {
    const sorted = byActivity(devices);
    if (this.renameTarget === null || this.#held === null) {
      this.#shown = sorted.map((device) => String(device.node_id ?? ''));
      return sorted;
    }
    const rank = new Map(this.#held.map((id, index) => [id, index]));
    const at = (device: DeviceRecord) => rank.get(String(device.node_id ?? '')) ?? Number.MAX_SAFE_INTEGER;
    return sorted.sort((a, b) => at(a) - at(b));
  }

  beginRename = (device: DeviceRecord): void => {
    // A device the service sent without an id cannot be renamed (nor removed, nor its folder
    // opened): nothing would say which device is meant.
    if (!hasId(device)) return;
    this.#held = this.#shown;
    this.renameTarget = { nodeId: String(device.node_id ?? ''), name: device.name };
    this.renameText = typeof device.name === 'string' ? device.name : '';
  };

  cancelRename = (): void => {
    this.#held = null;
    this.renameTarget = null;
    this.renameText = '';
  };

  commitRename = async (): Promise<void> => {
    const target = this.renameTarget;
    if (target === null) return;
    const name = this.renameText.trim();
    // Closed before any call, so Enter followed by the loss of focus commits once.
    this.#held = null;
    this.renameTarget = null;
    if (name === '' || name === target.name) return;
    const { call, showToast, showErrorToast, refreshAll } = this.#deps;
    let answer: { name?: unknown } | null;
    try {
      answer = await call<{ name?: unknown } | null>('device.rename', { node_id: target.nodeId, name });
    } catch (error) {
      // What did not happen comes first, then why, both in the user's words: a code such as the
      // link's tells a user nothing.
      showErrorToast(error, 'ui.rename_failed', translate('ui.rename_failed'));
      return;
    }
    const saved = typeof answer?.name === 'string' ? answer.name : name;
    showToast(translate('ui.rename_saved', { name: saved }), 'success');
    await refreshAll();
  };

  /** Removes the device once the user agrees; whether it was removed. */
  removeDevice = async (device: DeviceRecord): Promise<boolean> => {
    if (!hasId(device)) return false;
    const name = deviceDisplayName(device);
    const { bridge, call, showToast, showErrorToast, refreshAll } = this.#deps;
    const ok = await bridge.confirm(translate('ui.revoke_confirm_body', { name }), {
      title: translate('ui.revoke_confirm_title'),
      kind: 'warning',
    });
    if (!ok) return false;
    try {
      await call('device.revoke', { node_id: device.node_id });
    } catch (error) {
      showErrorToast(error, 'ui.revoke_failed');
      return false;
    }
    showToast(translate('ui.revoked', { name }), 'warning');
    await refreshAll();
    return true;
  };

  openDeviceFolder = async (nodeId: unknown): Promise<void> => {
    if (typeof nodeId !== 'string' || nodeId === '') return;
    try {
      await this.#deps.bridge.invoke('reveal_device_folder', { node_id: nodeId });
    } catch (error) {
      this.#deps.showErrorToast(error, 'ui.device_open_folder_failed');
    }
  };
}
