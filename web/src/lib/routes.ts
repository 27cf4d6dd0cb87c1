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
