import { hasKey, translate, valueText, type Params } from './i18n';

export interface UiError {
  key: string;
  params?: Record<string, unknown>;
}

export interface DescribedError {
  key: string;
  text: string;
  code: string;
}

export const TRANSPORT_ERROR_KEYS: ReadonlySet<string> = new Set([
  'ui.err_socket_name',
  'ui.err_connect',
  'ui.err_send',
  'ui.err_read_response',
  'ui.err_daemon_unresponsive',
  'ui.err_ipc_thread_spawn',
  'ui.err_ipc_thread_exit',
  'ui.err_not_json',
]);

const GENERIC = 'ui.err_generic';

function isUiError(value: unknown): value is UiError {
  return value !== null && typeof value === 'object' && typeof (value as UiError).key === 'string';
}

export function parseUiError(value: unknown): UiError | null {
  if (isUiError(value)) return value;
  if (typeof value === 'string' && value.startsWith('{')) {
    try {
      const parsed: unknown = JSON.parse(value);
      return isUiError(parsed) ? parsed : null;
    } catch {
      return null;
    }
  }
  return null;
}

function isKnown(key: string): boolean {
  return hasKey(key) && key !== GENERIC;
}

function paramsOf(error: UiError): Record<string, unknown> {
  const params = error.params;
  return params !== null && typeof params === 'object' ? params : {};
}

function innermostKnownError(value: unknown): UiError | null {
  const error = parseUiError(value);
  if (error) {
    for (const nested of Object.values(paramsOf(error))) {
      const found = innermostKnownError(nested);
      if (found) return found;
    }
    return isKnown(error.key) ? error : null;
  }
  if (typeof value === 'string' && isKnown(value)) return { key: value, params: {} };
  return null;
}

function translateParams(params: Record<string, unknown>): Params {
  const out: Record<string, unknown> = Object.create(null);
  for (const [name, value] of Object.entries(params)) {
    const nested = parseUiError(value);
    out[name] = nested && hasKey(nested.key) ? translate(nested.key, translateParams(paramsOf(nested))) : valueText(value);
  }
  return out;
}

export function codeOf(key: string): string {
  for (const prefix of ['ui.err_', 'err.', 'ui.']) {
    if (key.startsWith(prefix)) return key.slice(prefix.length);
  }
  return key;
}

export function describeError(value: unknown, defaultKey?: string): DescribedError {
  const found = innermostKnownError(value);
  if (found) {
    if (found.key !== value) console.warn('[err]', found.key, 'raw:', value);
    return { key: found.key, text: translate(found.key, translateParams(paramsOf(found))), code: codeOf(found.key) };
  }
  console.warn('[err] shown as', defaultKey ?? GENERIC, 'raw:', value);
  const key = defaultKey !== undefined && hasKey(defaultKey) ? defaultKey : GENERIC;
  return { key, text: translate(key), code: codeOf(key) };
}

export function errorText(value: unknown): string {
  return describeError(value).text;
}

export function errorCodeText(described: DescribedError): string {
  return translate('ui.err_code', { code: described.code });
}

export function isTransportError(key: string): boolean {
  return TRANSPORT_ERROR_KEYS.has(key);
}

export function errorKeyOf(value: unknown): string | null {
  return parseUiError(value)?.key ?? null;
}

export function startupErrorKey(result: { key?: unknown; detail?: unknown } | null): string | null {
  if (result === null || typeof result !== 'object') return null;
  const detail = typeof result.detail === 'string' ? result.detail.trim() : '';
  if (detail !== '') console.warn('[daemon startup] stderr:', detail);
  return typeof result.key === 'string' && result.key !== '' && hasKey(result.key) ? result.key : null;
}
