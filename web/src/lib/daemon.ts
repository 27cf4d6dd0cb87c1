import type { Bridge } from './bridge';

/** Service method to the shell command that forwards it; the page's only road to the service. */
export const DAEMON_METHODS: Readonly<Record<string, string>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, string>, {
    status: 'daemon_status',
    'low_space.ack': 'daemon_low_space_ack',
    'library.recheck': 'daemon_library_recheck',
    'pairing.start': 'daemon_pairing_start',
    'pairing.stop': 'daemon_pairing_stop',
    'pairing.pending': 'daemon_pairing_pending',
    'pairing.confirm': 'daemon_pairing_confirm',
    'devices.list': 'daemon_devices_list',
    'device.watermarks': 'daemon_device_watermarks',
    'device.revoke': 'daemon_device_revoke',
    'device.rename': 'daemon_device_rename',
    'device.folder': 'daemon_device_folder',
    'audit.list': 'daemon_audit_list',
    'timeline.page': 'daemon_timeline_page',
    'thumb.get': 'daemon_thumb_get',
    'asset.original': 'daemon_asset_original',
    'asset.path': 'daemon_asset_path',
  }),
);

export type DaemonCall = <T = unknown>(method: string, args?: Record<string, unknown>) => Promise<T>;

/** Service calls through the given bridge; a method outside the map is refused without a call. */
export function createDaemonCall(bridge: Pick<Bridge, 'invoke'>): DaemonCall {
  return <T>(method: string, args: Record<string, unknown> = {}) => {
    if (!Object.prototype.hasOwnProperty.call(DAEMON_METHODS, method)) {
      return Promise.reject(new Error(`daemon method not exposed to the webview: ${method}`));
    }
    return bridge.invoke<T>(DAEMON_METHODS[method], args);
  };
}
