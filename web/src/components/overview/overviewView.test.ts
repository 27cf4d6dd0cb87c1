import { describe, expect, it } from 'vitest';
import { translate } from '../../lib/i18n';
import type { ServiceRecord, ServiceStatus } from '../../lib/serviceState';
import { overviewView } from './overviewView';

const device = (id: string, row_state: string) => ({ node_id: id, name: id, removal: 'none', row_state });
const three = [device('a', 'idle'), device('b', 'idle'), device('c', 'idle'), device('d', 'disconnected')];

function record(status: ServiceStatus | null, devices: ServiceRecord['devices'], readFailed = false): ServiceRecord {
  return { status, statusAt: 1, running: true, devices, devicesAt: 1, readFailed };
}

describe('what the overview says of devices and photos', () => {
  const said = { paired_devices: 3, disconnected_devices: 1, photo_count: 300 };
  const cases: { name: string; record: ServiceRecord; none: string | null; rows: number; title: string }[] = [
    {
      name: 'three paired, the last read failed',
      record: record(said, three, true),
      none: null,
      rows: 3,
      title: translate('ui.overview_title_count', { n: 300 }),
    },
    {
      name: 'a list of three before any status',
      record: record(null, three),
      none: null,
      rows: 3,
      title: translate('ui.overview_title'),
    },
    {
      name: 'only a disconnected device',
      record: record({ paired_devices: 0, disconnected_devices: 1, photo_count: 0 }, [device('d', 'disconnected')]),
      none: translate('ui.no_devices_disconnected', { n: 1 }),
      rows: 0,
      title: translate('ui.overview_title_count', { n: 0 }),
    },
    { name: 'nothing said yet', record: record(null, []), none: translate('ui.no_devices'), rows: 0, title: translate('ui.overview_title') },
  ];
  it.each(cases)('$name', ({ record, none, rows, title }) => {
    const view = overviewView(record, null, 1, new Map());
    expect(view.title).toBe(title);
    expect(view.devices.kind === 'none' ? view.devices.text : null).toBe(none);
    expect(view.devices.kind === 'rows' ? view.devices.rows.shown.length : 0).toBe(rows);
  });
});
