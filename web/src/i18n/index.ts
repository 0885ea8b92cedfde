import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime";
import utc from "dayjs/plugin/utc";
import "dayjs/locale/fr";
import "dayjs/locale/de";
import "dayjs/locale/it";
import "dayjs/locale/es";
// One set of texts for the tray and the web interface.
import en from "../../../src/tulvo-sync/i18n/files/en.json";
import fr from "../../../src/tulvo-sync/i18n/files/fr.json";
import de from "../../../src/tulvo-sync/i18n/files/de.json";
import it from "../../../src/tulvo-sync/i18n/files/it.json";
import esEs from "../../../src/tulvo-sync/i18n/files/es-es.json";

dayjs.extend(relativeTime);
dayjs.extend(utc);

export const tables: Record<string, Record<string, string>> = { en, fr, de, it, "es-es": esEs };

// The language menu, in its order.
export const languages: { code: string; label: string }[] = [
  { code: "en", label: "English" },
  { code: "fr", label: "Français" },
  { code: "de", label: "Deutsch" },
  { code: "it", label: "Italiano" },
  { code: "es-es", label: "Español" },
];

function dayjsLocale(code: string): string {
  return code === "es-es" ? "es" : code;
}

// English, else the page's "lang" query, else the stored choice (which wins).
export function chooseLanguage(search: string, storage: Storage | undefined): string {
  let lang = "en";
  const q = new URLSearchParams(search).get("lang");
  if (q && tables[q]) lang = q;
  const stored = storage?.getItem("language");
  if (stored && tables[stored]) lang = stored;
  return lang;
}

export function initI18n(lang: string) {
  dayjs.locale(dayjsLocale(lang));
  const resources: Record<string, { translation: Record<string, string> }> = {};
  for (const [code, table] of Object.entries(tables)) resources[code] = { translation: table };
  return i18n.use(initReactI18next).init({
    resources,
    lng: lang,
    // Texts not translated yet read in English rather than as keys.
    fallbackLng: "en",
    // Table names are lower case ("es-es"); the library would write "es-ES".
    lowerCaseLng: true,
    keySeparator: false,
    nsSeparator: false,
    interpolation: { escapeValue: false },
    returnNull: false,
  });
}

export async function switchLanguage(code: string) {
  dayjs.locale(dayjsLocale(code));
  await i18n.changeLanguage(code);
  try {
    window.localStorage.setItem("language", code);
  } catch {
    // a browser without storage keeps the choice for this page only
  }
}

export function fromNow(time: string | number | Date): string {
  return dayjs(time).fromNow();
}

export default i18n;
