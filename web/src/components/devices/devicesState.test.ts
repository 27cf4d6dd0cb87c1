import { describe, expect, it, vi } from 'vitest';
import { DevicesState } from './devicesState.svelte';
import { FakeBridge } from '../../testing/fakeBridge';
import { DAEMON_METHODS, type DaemonCall } from '../../lib/daemon';

function harness(handlers: Record<string, unknown> = {}) {
  const bridge = new FakeBridge(handlers);
  const call: DaemonCall = (method, args = {}) => bridge.invoke(DAEMON_METHODS[method], args);
  const toasts: [string, string | undefined][] = [];
  const errors: [unknown, string, string?][] = [];
  const refreshAll = vi.fn(async () => {});
  const devices = new DevicesState({
    bridge,
    call,
    showToast: (m, t) => toasts.push([m, t]),
    showErrorToast: (e, k, lead) => errors.push(lead === undefined ? [e, k] : [e, k, lead]),
    refreshAll,
  });
  return { bridge, devices, toasts, errors, refreshAll };
}

describe('device actions', () => {
  it('sends one rename for Enter followed by blur, and none for blank or unchanged text', async () => {
    const h = harness({ daemon_device_rename: { name: 'Grandma M.' } });
    for (const [text, sent] of [['  ', 0], ['Mei', 0], [' Grandma ', 1]] as const) {
      h.devices.beginRename({ node_id: 'n1', name: 'Mei' });
      h.devices.renameText = text;
      const enter = h.devices.commitRename();
      const blur = h.devices.commitRename();
      await Promise.all([enter, blur]);
      expect(h.devices.renameTarget).toBeNull();
      expect(h.bridge.callsOf('daemon_device_rename')).toHaveLength(sent);
    }
    expect(h.bridge.callsOf('daemon_device_rename')[0].args).toEqual({ node_id: 'n1', name: 'Grandma' });
    expect(h.toasts).toEqual([['Renamed to Grandma M.', 'success']]);
    expect(h.refreshAll).toHaveBeenCalledTimes(1);
    h.devices.beginRename({ node_id: 'n2' });
    expect(h.devices.renameText).toBe('');
  });

  it('removes only after OK, naming a nameless device by its identity; failures are error toasts', async () => {
    const h = harness({ daemon_device_revoke: null, reveal_device_folder: () => Promise.reject('no folder') });
    h.bridge.confirmAnswer = false;
    await h.devices.removeDevice({ node_id: 'abcdef' });
    expect(h.bridge.callsOf('daemon_device_revoke')).toHaveLength(0);
    h.bridge.confirmAnswer = true;
    await h.devices.removeDevice({ node_id: 'abcdef' });
    expect(h.toasts).toEqual([['Removed "Phone · abcd"', 'warning']]);
    await h.devices.openDeviceFolder('abcdef');
    expect(h.errors).toEqual([['no folder', 'ui.device_open_folder_failed']]);
  });

  it("says a rename failed in the user's words, heading the failure's own", async () => {
    const failure = JSON.stringify({ key: 'ui.err_not_json', params: {} });
    const h = harness({
      daemon_device_rename: () => {
        throw failure;
      },
    });
    h.devices.beginRename({ node_id: 'n1', name: 'Grandma' });
    h.devices.renameText = 'Grandma M.';
    await h.devices.commitRename();
    expect(h.errors).toEqual([[failure, 'ui.rename_failed', "The name wasn't changed. Try again."]]);
    expect(h.refreshAll).not.toHaveBeenCalled();
  });

  it('opens no rename field and sends nothing for a device without an id', async () => {
    const h = harness({ daemon_device_rename: null, daemon_device_revoke: null, reveal_device_folder: null });
    h.bridge.confirmAnswer = true;
    for (const device of [{ name: 'No id' }, { node_id: '', name: 'Empty id' }, { node_id: 7 as unknown as string, name: 'Number' }]) {
      h.devices.beginRename(device);
      expect(h.devices.renameTarget).toBeNull();
      await h.devices.commitRename();
      expect(await h.devices.removeDevice(device)).toBe(false);
      await h.devices.openDeviceFolder(device.node_id);
    }
    expect(h.bridge.calls.map((c) => c.command)).toEqual([]);
  });

  it('holds the row order while a name is typed, and sorts again once it is done', () => {
    const h = harness();
    const list = (...activity: [string, number][]) => activity.map(([node_id, at]) => ({ node_id, last_activity_at: at }));
    const ids = (rows: { node_id?: string }[]) => rows.map((row) => row.node_id);
    expect(ids(h.devices.order(list(['a', 1], ['b', 2], ['c', 3])))).toEqual(['c', 'b', 'a']);
    h.devices.beginRename({ node_id: 'b', name: 'Bo' });
    // A refresh where "a" became the most active and "d" joined: the rows stay, the new one comes last.
    expect(ids(h.devices.order(list(['a', 9], ['b', 2], ['c', 3], ['d', 8])))).toEqual(['c', 'b', 'a', 'd']);
    h.devices.cancelRename();
    expect(ids(h.devices.order(list(['a', 9], ['b', 2], ['c', 3], ['d', 8])))).toEqual(['a', 'd', 'c', 'b']);
  });
});
