// Front-end error reports into the back end's log ("frontend"): uncaught errors, unhandled
// rejections and what the crash screen caught. Secrets are masked over the whole text of each
// part before any cut, so a secret that straddles a cut can never leak its first half.
import { shellOps } from "./bridge";

const R = "[REDACTED]";
const PART_LIMIT = 16_000;
const ENTRY_LIMIT = 12_000;

const KEY_NAMES =
  "(?:api[_-]?key|x[_-]?api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|token|authorization|auth|password|passwd|pwd|secret|client[_-]?secret|cookie)s?";

const RULES: [RegExp, string][] = [
  // Whole header lines.
  [/^([ \t]*(?:Authorization|Proxy-Authorization|Cookie|Set-Cookie|X-Api-Key|Api-Key)[ \t]*:).*$/gim, `$1 ${R}`],
  // User information in web addresses.
  [/\b(https?:\/\/)[^\s/@]+@/gi, `$1${R}@`],
  // Values of query parameters.
  [/([?&][^=\s&#?]+=)[^&#\s"'<>]+/g, `$1${R}`],
  // Array or object values of credential keys.
  [new RegExp(`(["']?${KEY_NAMES}["']?\\s*[:=]\\s*)(\\[[^\\]]*\\]|\\{[^}]*\\})`, "gi"), `$1${R}`],
  // Quoted values of credential keys.
  [new RegExp(`(["']?\\b${KEY_NAMES}["']?\\s*[:=]\\s*)("(?:[^"\\\\]|\\\\.)*"|'(?:[^'\\\\]|\\\\.)*')`, "gi"), `$1"${R}"`],
  // Credentials after an authentication scheme.
  [/\b(Bearer|Basic|Token|ApiKey|Digest|Negotiate|AWS4-HMAC-SHA256)\s+(?!\[REDACTED\])[A-Za-z0-9._~+/=,:-]+/g, `$1 ${R}`],
  // Unquoted values of credential keys.
  [new RegExp(`(\\b${KEY_NAMES}\\s*[:=]\\s*)(?!\\[REDACTED\\]|"|')[^\\s,;&"'}\\]]+`, "gi"), `$1${R}`],
  // Values that look like keys or tokens.
  [/\bsk-[A-Za-z0-9_-]{6,}/g, R],
  [/\bAIza[A-Za-z0-9_-]{8,}/g, R],
  [/\bgithub_pat_[A-Za-z0-9_]{6,}/g, R],
  [/\bgh[pousr]_[A-Za-z0-9_]{6,}/g, R],
  [/\bxox[baprs]-[A-Za-z0-9-]{6,}/g, R],
  [/\bya29\.[A-Za-z0-9_-]{6,}/g, R],
  [/\b(?:AKIA|ASIA)[A-Z0-9]{12,}/g, R],
  [/\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/g, R],
];

export function maskSecrets(text: string): string {
  let out = text;
  for (const [re, to] of RULES) out = out.replace(re, to);
  return out;
}

function cut(text: string, limit: number, mark: string) {
  return text.length <= limit ? text : text.slice(0, limit) + mark;
}

// One part of an entry: masked as a whole, then limited.
export function preparePart(text: string): string {
  return cut(maskSecrets(text), PART_LIMIT, "[input truncated]");
}

const CREDENTIAL_KEYS = new Set([
  "key", "apikey", "accesskey", "secretkey", "privatekey", "clientsecret", "token", "authtoken", "accesstoken",
  "refreshtoken", "idtoken", "sessiontoken", "sessionid", "authorization", "auth", "bearer", "password", "passwd",
  "pwd", "secret", "credential", "cookie",
]);
function isCredentialKey(k: string) {
  let n = k.toLowerCase().replace(/[^a-z0-9]/g, "");
  if (CREDENTIAL_KEYS.has(n)) return true;
  if (n.endsWith("s")) n = n.slice(0, -1);
  return CREDENTIAL_KEYS.has(n);
}
const looksSecret = (s: string) =>
  /-----BEGIN [A-Z ]*PRIVATE KEY-----/.test(s) ||
  /[A-Za-z0-9_\-+/=.]{32,}/.test(s) && /[A-Za-z]/.test(s) && /\d/.test(s) && /^[A-Za-z0-9_\-+/=.]{32,}$/.test(s.trim());

// A thrown value as bounded JSON text: at most 64 values, 32 entries per level, depth 4.
export function serializeThrown(value: unknown): string {
  let budget = 64;
  const seen = new WeakSet<object>();
  const walk = (v: unknown, depth: number): unknown => {
    if (budget-- <= 0) return "[…]";
    if (typeof v === "string") return looksSecret(v) ? R : v.length > 2000 ? v.slice(0, 2000) + "…" : v;
    if (v === null || typeof v !== "object") return typeof v === "bigint" ? String(v) : (v as unknown);
    if (seen.has(v)) return "[Circular]";
    if (depth >= 4) return Array.isArray(v) ? "[Array]" : "[Object]";
    seen.add(v);
    if (Array.isArray(v)) return v.slice(0, 32).map((x) => walk(x, depth + 1));
    const out: Record<string, unknown> = {};
    const src = v instanceof Error ? { ...v, name: v.name, message: v.message, stack: v.stack } : v;
    for (const k of Object.keys(src).slice(0, 32)) {
      const d = Object.getOwnPropertyDescriptor(src, k);
      if (d?.get) out[k] = "[Getter omitted]";
      else if (isCredentialKey(k)) out[k] = R;
      else out[k] = walk((src as Record<string, unknown>)[k], depth + 1);
    }
    return out;
  };
  return JSON.stringify(walk(value, 0));
}

export function describeError(error: unknown): string {
  if (error instanceof Error) {
    const msg = error.message.trim();
    if (msg.startsWith("{") || msg.startsWith("[")) {
      if (msg.length > PART_LIMIT) return `${error.name}: [oversized structured error omitted]`;
      try {
        return `${error.name}: ${serializeThrown(JSON.parse(msg))}`;
      } catch {
        // Not JSON after all.
      }
    }
    return `${error.name}: ${error.message}`;
  }
  if (typeof error === "string") return error;
  return serializeThrown(error);
}

export function buildLogEntry(context: string, error: unknown, where?: string): string {
  const parts = [context, describeError(error), where ?? ""].filter((p) => p !== "").map(preparePart);
  return cut("[frontend] " + parts.join("\n"), ENTRY_LIMIT, "[truncated]");
}

export function reportError(context: string, error: unknown, where?: string) {
  shellOps.log(5, buildLogEntry(context, error, where)).catch(() => {});
}

export function reportInfo(context: string, message: string) {
  shellOps.log(3, buildLogEntry(context, message)).catch(() => {});
}

export function installGlobalErrorReports() {
  window.addEventListener("error", (e) =>
    reportError("window.error", e.error ?? e.message, e.filename ? `${e.filename}:${e.lineno}:${e.colno}` : undefined),
  );
  window.addEventListener("unhandledrejection", (e) => reportError("unhandledrejection", e.reason));
}
