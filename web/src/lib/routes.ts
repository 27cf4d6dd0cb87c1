export const ROUTES = ['overview', 'photos', 'devices', 'log', 'settings'] as const;
export type Route = (typeof ROUTES)[number];

/** The page for a location hash; anything but "#/" and a known id is the overview. */
export function routeFromHash(hash: string | null | undefined): Route {
  const value = hash ?? '';
  for (const route of ROUTES) {
    if (value === `#/${route}`) return route;
  }
  return 'overview';
}

export function hashOf(route: Route): string {
  return `#/${route}`;
}

/** The sidebar's entries in order, with the catalog key of each label. */
export const NAV_ITEMS: ReadonlyArray<{ id: Route; labelKey: string }> = Object.freeze([
  { id: 'overview', labelKey: 'ui.nav_overview' },
  { id: 'photos', labelKey: 'ui.nav_photos' },
  { id: 'devices', labelKey: 'ui.nav_devices' },
  { id: 'log', labelKey: 'ui.nav_log' },
  { id: 'settings', labelKey: 'ui.settings' },
]);
