import { tileLabel, type PhotoGroup, type TimelineItem } from './timeline';

export const TILE_MIN = 110;
export const TILE_GAP = 6;
export const HEADING_HEIGHT = 20;
export const HEADING_ABOVE = 14;
export const HEADING_BELOW = 8;

export interface PlacedHeading {
  key: string;
  label: string;
  top: number;
}

export interface PlacedTile {
  item: TimelineItem;
  /** Its name for assistive technology, told apart from the photos beside it. */
  label: string;
  top: number;
  left: number;
}

interface Row {
  top: number;
  height: number;
  heading?: PlacedHeading;
  group?: PhotoGroup;
  start?: number;
}

/**
 * The grid as rows of known height, so that only the rows near the visible area are drawn: a
 * library of 100,000 items keeps a few hundred elements on the page.
 */
export class GridLayout {
  readonly columns: number;
  readonly tile: number;
  readonly height: number;
  #rows: Row[] = [];
  // The tiles of the rows the last call returned, by row.
  #placed = new Map<Row, PlacedTile[]>();
  #tops: Map<string, number> | null = null;

  constructor(groups: readonly PhotoGroup[], width: number) {
    const usable = Math.max(width, TILE_MIN);
    this.columns = Math.max(1, Math.floor((usable + TILE_GAP) / (TILE_MIN + TILE_GAP)));
    this.tile = (usable - (this.columns - 1) * TILE_GAP) / this.columns;
    let top = 0;
    groups.forEach((group, index) => {
      if (index > 0) top += HEADING_ABOVE;
      this.#rows.push({ top, height: HEADING_HEIGHT, heading: { key: group.key, label: group.label, top } });
      top += HEADING_HEIGHT + HEADING_BELOW;
      for (let start = 0; start < group.items.length; start += this.columns) {
        if (start > 0) top += TILE_GAP;
        this.#rows.push({ top, height: this.tile, group, start });
        top += this.tile;
      }
    });
    this.height = top;
  }

  /** Headings and tiles of the rows that overlap [from, to). */
  visible(from: number, to: number): { headings: PlacedHeading[]; tiles: PlacedTile[] } {
    const rows = this.#rows;
    let low = 0;
    let high = rows.length;
    while (low < high) {
      const mid = (low + high) >>> 1;
      if (rows[mid].top + rows[mid].height <= from) low = mid + 1;
      else high = mid;
    }
    const headings: PlacedHeading[] = [];
    const tiles: PlacedTile[] = [];
    // A tile still in range since the last call is the same object, so the grid leaves it alone
    // and updates only the tiles that came or went; only the rows in range are remembered.
    const placed = new Map<Row, PlacedTile[]>();
    for (let i = low; i < rows.length && rows[i].top < to; i++) {
      const row = rows[i];
      if (row.heading) {
        headings.push(row.heading);
        continue;
      }
      const rowTiles = this.#placed.get(row) ?? this.#place(row);
      placed.set(row, rowTiles);
      for (const tile of rowTiles) tiles.push(tile);
    }
    this.#placed = placed;
    return { headings, tiles };
  }

  /** The first row of tiles that reaches below `scrollTop`: its first photo, and how far below the view's top it starts. */
  anchorAt(scrollTop: number): { hash: string; offset: number } | null {
    for (const row of this.#rows) {
      if (row.group === undefined || row.top + row.height <= scrollTop) continue;
      return { hash: row.group.items[row.start!].hash, offset: row.top - scrollTop };
    }
    return null;
  }

  /** Where the row holding `hash` starts; undefined when the grid does not hold it. */
  topOf(hash: string): number | undefined {
    if (this.#tops === null) {
      this.#tops = new Map();
      for (const row of this.#rows) {
        if (row.group === undefined) continue;
        const end = Math.min(row.group.items.length, row.start! + this.columns);
        for (let j = row.start!; j < end; j++) this.#tops.set(row.group.items[j].hash, row.top);
      }
    }
    return this.#tops.get(hash);
  }

  #place(row: Row): PlacedTile[] {
    const items = row.group!.items;
    const end = Math.min(items.length, row.start! + this.columns);
    const placed: PlacedTile[] = [];
    for (let j = row.start!; j < end; j++) {
      placed.push({ item: items[j], label: tileLabel(items, j), top: row.top, left: (j - row.start!) * (this.tile + TILE_GAP) });
    }
    return placed;
  }
}

/**
 * Where the view must scroll to once the grid changed from `before` to `after`, so that the tile at
 * its top stays where the user saw it while photos arrive above it (or the window is resized). A
 * view at the very top stays there, where the newest photos show.
 */
export function anchoredScrollTop(before: GridLayout, after: GridLayout, scrollTop: number): number {
  if (scrollTop <= 0) return scrollTop;
  const anchor = before.anchorAt(scrollTop);
  const top = anchor === null ? undefined : after.topOf(anchor.hash);
  return anchor === null || top === undefined ? scrollTop : Math.max(0, top - anchor.offset);
}
