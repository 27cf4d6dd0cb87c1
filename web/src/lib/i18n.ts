import en from '../i18n/en.json';
import zh from '../i18n/zh.json';
import pageEn from '../i18n/page.en.json';
import pageZh from '../i18n/page.zh.json';

export type Language = 'zh' | 'en';
export type Params = Readonly<Record<string, unknown>>;

export const LANGUAGE_KEY = 'tolvane.ui_language';

function table(desktop: Record<string, string>, page: Record<string, string>): Readonly<Record<string, string>> {
  return Object.freeze(Object.assign(Object.create(null) as Record<string, string>, page, desktop));
}

export const CATALOGS: Readonly<Record<Language, Readonly<Record<string, string>>>> = Object.freeze({
  en: table(en, pageEn),
  zh: table(zh, pageZh),
});

/** The stored choice when it is exactly "zh" or "en"; otherwise the web view's language tag decides. */
export function chooseLanguage(readStored: () => string | null, tag: string): Language {
  let stored: string | null = null;
  try {
    stored = readStored();
  } catch {
    stored = null;
  }
  if (stored === 'zh' || stored === 'en') return stored;
  return (tag ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

function loadLanguage(): Language {
  if (typeof window === 'undefined') return 'en';
  return chooseLanguage(() => window.localStorage.getItem(LANGUAGE_KEY), window.navigator.language ?? '');
}

// Chosen once when the script loads; the page never changes it while it lives.
const language: Language = loadLanguage();
const texts = CATALOGS[language];

export function currentLanguage(): Language {
  return language;
}

export function hasKey(value: unknown): value is string {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(texts, value);
}

export function valueText(value: unknown): string {
  if (typeof value === 'string') return value;
  return String(value);
}

/**
 * Fills the placeholders in one pass, so a value that itself holds braces or another
 * placeholder is inserted exactly as given.
 */
export function fill(text: string, params: Params = {}): string {
  return text.replace(/\{([^{}]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? valueText(params[name]) : whole,
  );
}

export function translate(key: string, params: Params = {}): string {
  const text = Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : key;
  return fill(text, params);
}
