import { toast } from 'svelte-sonner';
import { describeError, errorCodeText, isTransportError } from './errors';
import { translate } from './i18n';

export type ToastTone = 'success' | 'error' | 'warning' | 'info';

export interface ToastAction {
  label: string;
  onClick: () => void;
}

/** `id` names a toast that a later one of the same id replaces in place. */
export type ShowToast = (
  message: string,
  tone?: ToastTone,
  description?: string,
  action?: ToastAction,
  id?: string,
) => void;
/**
 * `lead`, when given, heads the toast with what did not happen, in the user's words; the failure's
 * own text follows it, with no code.
 */
export type ShowErrorToast = (error: unknown, defaultKey: string, lead?: string) => void;

/** The toast host's entry points; `sink` stands in for the toast component in tests. */
export function createToasts(
  restartService: (mode: 'recover') => void,
  sink: Pick<typeof toast, 'success' | 'error' | 'warning'> = toast,
): { showToast: ShowToast; showErrorToast: ShowErrorToast } {
  const showToast: ShowToast = (message, tone = 'success', description, action, id) => {
    const raise = tone === 'error' ? sink.error : tone === 'warning' ? sink.warning : sink.success;
    if (id !== undefined) {
      raise(message, { description, action, id });
    } else if ((description !== undefined && description !== '') || action !== undefined) {
      raise(message, { description, action });
    } else {
      raise(message);
    }
  };
  const showErrorToast: ShowErrorToast = (error, defaultKey, lead) => {
    const described = describeError(error, defaultKey);
    const action = isTransportError(described.key)
      ? { label: translate('ui.restart_service'), onClick: () => restartService('recover') }
      : undefined;
    if (lead === undefined) showToast(described.text, 'error', errorCodeText(described), action);
    else showToast(lead, 'error', described.key === defaultKey ? undefined : described.text, action);
  };
  return { showToast, showErrorToast };
}
