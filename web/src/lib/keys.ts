/**
 * Keys for a keyed list drawn from service data, where an id may be missing or repeated: the id
 * itself where it is the first of its kind, else made unique by the position.
 */
export function keyed<T>(items: readonly T[], idOf: (item: T) => unknown): { key: string; item: T }[] {
  const seen = new Set<string>();
  return items.map((item, index) => {
    const id = idOf(item);
    let key = id === undefined || id === null ? `#${index}` : String(id);
    // An id may itself look like a key made here ("x#2" before two "x"): lengthened until unused.
    while (seen.has(key)) key = `${key}#${index}`;
    seen.add(key);
    return { key, item };
  });
}
