const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** A byte count for people: "1023 B", "1.5 KB", "11 KB"; nothing for a value that is no size. */
export function formatBytes(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = value < 10 && !Number.isInteger(value) ? value.toFixed(1) : String(Math.floor(value + 0.5));
  return `${number} ${UNITS[unit]}`;
}
