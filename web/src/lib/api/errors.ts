// Turning a failed command into the text shown to the user. The back end answers a failure
// with its display text as a JSON string, rarely with an object; both end up as plain text,
// which the views always render as text (never as markup).
import i18n from "../../i18n";

function pick(o: Record<string, unknown>): string | undefined {
  for (const k of ["message", "error", "detail"]) {
    const v = o[k];
    if (typeof v === "string" && v.trim() !== "") return v;
  }
  return undefined;
}

function rawErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  if (error && typeof error === "object") {
    const o = error as Record<string, unknown>;
    const direct = pick(o);
    if (direct !== undefined) return direct;
    const payload = o.payload;
    if (typeof payload === "string") return payload;
    if (payload && typeof payload === "object") return pick(payload as Record<string, unknown>) ?? "";
  }
  return "";
}

// Oh My Pi failures carry only a text key, wherever they surface (providers, MCP servers, files).
const OMP_KEY = /omp\.errors\.[A-Za-z]+/;

// The text of a failure in the page's language: an Oh My Pi key as its text, else see
// `inLanguage`.
export function errorText(error: unknown): string {
  const raw = rawErrorText(error);
  const omp = OMP_KEY.exec(raw);
  if (omp && i18n.exists(omp[0])) return i18n.t(omp[0]);
  return inLanguage(raw, pageLanguage());
}

const CHINESE = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;

// The page's language as the translation set it on the document ("zh-CN", "zh-TW", "en", ...).
function pageLanguage(): string {
  return typeof document === "undefined" ? "" : document.documentElement.lang;
}

// The back end words some failures in both languages, "中文 (English)", after an optional
// English lead-in ("Failed to delete session: 中文 (English)"). Outside the two Chinese
// languages the English half is shown in place of the pair; every other text stays as it came.
export function inLanguage(text: string, language: string): string {
  if (language === "" || language.toLowerCase().startsWith("zh") || !text.endsWith(")")) return text;
  let depth = 0;
  let open = -1;
  for (let i = text.length - 1; i >= 0; i--) {
    if (text[i] === ")") depth++;
    else if (text[i] === "(" && --depth === 0) { open = i; break; }
  }
  if (open < 1 || text[open - 1] !== " ") return text;
  const chinese = text.slice(0, open - 1);
  const english = text.slice(open + 1, -1);
  if (!CHINESE.test(chinese) || CHINESE.test(english) || !/[A-Za-z]{2,}.*\s/.test(english)) return text;
  const lead = chinese.slice(0, chinese.search(CHINESE));
  const cut = lead.lastIndexOf(": ");
  return (cut >= 0 ? lead.slice(0, cut + 2) : "") + english;
}

// Errors of the Pi-family tools and Kimi carry conditions the interface has friendlier texts
// for. Returns a key and its values, or null when the text is shown as it came.
export type MappedError = { key: string; values?: Record<string, string> } | null;

export function mapPiError(text: string): MappedError {
  const k = OMP_KEY.exec(text);
  if (k) return { key: k[0] };
  if (
    ["models.json changed", "changed outside Tallowby", "no longer present in models.json", "another value now owns the key"].some(
      (s) => text.includes(s),
    )
  )
    return { key: "pi.provider.writeConflict" };
  if (text.includes("Pi provider") && text.includes("already exists")) return { key: "pi.form.providerKeyDuplicate" };
  return null;
}

export function mapKimiError(text: string): MappedError {
  if (text.includes("Select another default model in Kimi Code")) return { key: "kimi.error.defaultModelInUse" };
  if (text.includes("Update the secondary model selection in Kimi Code")) return { key: "kimi.error.secondaryModelInUse" };
  return null;
}

export function isNotImplemented(error: unknown): boolean {
  return errorText(error).startsWith("not implemented: ");
}
