// The page's two shared timings; App reads them, tests shorten nothing: they drive fake timers.
export const REFRESH_INTERVAL_MS = 60_000;
// While the service moves the library, its progress shows only in its status: passes come this often.
export const RELOCATION_REFRESH_MS = 1_000;
export const SELF_HEAL_SPACING_MS = 30_000;
// A failed read of the photos' timeline is asked again after this pause, doubled while reads keep
// failing up to the most.
export const TIMELINE_RETRY_MS = 1_000;
export const TIMELINE_RETRY_MOST_MS = 30_000;
// A failed read of the service's status is read again after this pause, doubled while reads keep
// failing up to the most: what the pages say of the service waits no longer than that to be true.
export const STATUS_RETRY_MS = 1_000;
export const STATUS_RETRY_MOST_MS = 8_000;
