// The confirmation dialog's pure rules: risk marks, masking of secrets, the display decoding of
// Base64 payloads, the initial state of the switch, the queue drain and the request sent back.
import { parse as parseToml, stringify as stringifyToml } from "smol-toml";
import { CAPS, isAppId } from "../app/tools";
import { codingPlanVendorOf, CODING_PLAN_VENDORS } from "../providers/codingPlans";

// The request of an import link in its JSON form (camelCase keys, absent when not given).
export interface DeepLinkRequest {
  version?: string;
  resource?: string;
  app?: string;
  name?: string;
  enabled?: boolean;
  homepage?: string;
  endpoint?: string;
  apiKey?: string;
  icon?: string;
  iconUrl?: string;
  model?: string;
  notes?: string;
  haikuModel?: string;
  sonnetModel?: string;
  opusModel?: string;
  apiFormat?: string;
  content?: string;
  description?: string;
  apps?: string;
  repo?: string;
  directory?: string;
  branch?: string;
  config?: string;
  configFormat?: string;
  configUrl?: string;
  usageEnabled?: boolean;
  usageScript?: string;
  usageApiKey?: string;
  usageBaseUrl?: string;
  usageAccessToken?: string;
  usageUserId?: string;
  usageAutoInterval?: number;
}

export type PendingLink = { kind: "error"; error: string } | { kind: "request"; request: DeepLinkRequest };

// A pending link as the back end answers it: {id, link}, the link {kind: "import", request}
// for a link that parsed or {kind: "error", url, error} for one that did not.
export function readPending(p: unknown): { id: number; link: PendingLink } | null {
  if (!p || typeof p !== "object") return null;
  const { id, link } = p as { id?: unknown; link?: any };
  if (typeof id !== "number" || !link || typeof link !== "object" || Array.isArray(link)) return null;
  if (link.kind === "error") return { id, link: { kind: "error", error: String(link.error ?? "") } };
  const request = link.kind === "import" ? link.request : null;
  if (!request || typeof request !== "object" || Array.isArray(request)) return null;
  return { id, link: { kind: "request", request: request as DeepLinkRequest } };
}

export const resourceOf = (r: DeepLinkRequest) => r.resource || "provider";

// ---- risk checks --------------------------------------------------------------------------

export type Risk = "privateEndpoint" | "envHijack" | "shellCommand" | "mcpDangerousField";

function ipv4(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((n) => n <= 255) ? parts : null;
}

export function isPrivateHost(hostname: string): boolean {
  const host = hostname.toLowerCase().replace(/^\[|\]$/g, "");
  if (host === "localhost" || host.endsWith(".localhost") || host.endsWith(".local") || host.endsWith(".internal")) return true;
  if (host === "::1" || host === "::" || host === "0.0.0.0") return true;
  const v4 = ipv4(host);
  if (v4) {
    const [a, b] = v4;
    return a === 127 || a === 10 || a === 0 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
  }
  if (host.includes(":")) return /^f[cd]/.test(host) || /^fe[89ab]/.test(host);
  return false;
}

// A URL whose host is this machine or a private network; a URL that does not parse is not marked.
export function isPrivateEndpoint(url: string): boolean {
  try {
    return isPrivateHost(new URL(url.trim()).hostname);
  } catch {
    return false;
  }
}

export function splitEndpoints(endpoint: string | undefined): string[] {
  return (endpoint ?? "").split(",").map((s) => s.trim()).filter(Boolean);
}

const HIJACK_NAMES = new Set([
  "NODE_OPTIONS", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
  "PYTHONPATH", "PYTHONSTARTUP", "RUBYOPT", "PERL5OPT", "JAVA_TOOL_OPTIONS", "GIT_SSH_COMMAND", "GIT_EXEC_PATH",
  "BASH_ENV", "ZDOTDIR", "PROMPT_COMMAND", "ENV", "IFS", "PATH", "COMSPEC", "PATHEXT", "HTTP_PROXY", "HTTPS_PROXY",
  "ALL_PROXY",
]);

export function isEnvHijack(name: string): boolean {
  const upper = name.toUpperCase();
  return upper.startsWith("LD_") || upper.startsWith("DYLD_") || HIJACK_NAMES.has(upper);
}

const SHELLS = new Set(["sh", "bash", "zsh", "dash", "ksh", "fish", "csh", "tcsh", "cmd", "cmd.exe", "powershell", "powershell.exe", "pwsh", "pwsh.exe"]);
// PowerShell's -Command may be shortened down to -c.
const POWERSHELL_COMMAND = ["-c", "-co", "-com", "-comm", "-comma", "-comman", "-command"];

function isInlineShellSwitch(arg: string): boolean {
  const a = arg.toLowerCase();
  if (a === "/c" || a === "/k") return true;
  if (POWERSHELL_COMMAND.includes(a) || a === "-encodedcommand" || a === "-e" || a === "-ec") return true;
  return /^-[a-z]+$/.test(a) && a.includes("c");
}

// Interpreters and the options that run inline code; the options that take a value.
// Python's -m ends its options like a script does.
const INTERPRETERS: Record<string, { inline: string[]; valued: string[]; ends?: string[] }> = {
  node: { inline: ["-e", "-p", "--eval", "--print"], valued: ["-r", "--require", "--import", "--loader", "--experimental-loader", "--input-type", "--env-file", "--conditions", "-C", "--title"] },
  bun: { inline: ["-e", "-p", "--eval", "--print"], valued: ["-r", "--preload", "--cwd", "--env-file", "--config", "-c", "--tsconfig-override"] },
  python: { inline: ["-c"], valued: ["-W", "-X", "--check-hash-based-pycs"], ends: ["-m"] },
  py: { inline: ["-c"], valued: ["-W", "-X"], ends: ["-m"] },
  perl: { inline: ["-e", "-E"], valued: ["-I", "-M", "-m", "-x"] },
  ruby: { inline: ["-e"], valued: ["-I", "-r", "-C", "-E", "--encoding"] },
};

function programName(command: string): string {
  const base = command.trim().split(/[\\/]/).pop() ?? "";
  return base.toLowerCase();
}

function interpreterOf(name: string): string | null {
  if (name in INTERPRETERS || name === "deno") return name;
  // python3, python3.12, node.exe and the like.
  const bare = name.replace(/\.exe$/, "");
  if (bare in INTERPRETERS || bare === "deno") return bare;
  if (/^python\d+(\.\d+)*$/.test(bare)) return "python";
  return null;
}

// A shell given an inline command, or an interpreter given inline code before any script. The
// option scan stops at "--", at a lone "-" and at the first argument that is not an option, and
// steps over the values of options that take one.
export function isShellCommand(command: string | undefined, args: readonly unknown[] | undefined): boolean {
  if (typeof command !== "string" || !Array.isArray(args)) return false;
  const list = args.filter((a): a is string => typeof a === "string");
  const name = programName(command);
  if (SHELLS.has(name)) return list.some(isInlineShellSwitch);
  const interp = interpreterOf(name);
  if (!interp) return false;
  if (interp === "deno") {
    for (const a of list) {
      if (a === "--" || a === "-") return false;
      if (a.startsWith("-")) continue;
      return a === "eval";
    }
    return false;
  }
  const { inline, valued, ends = [] } = INTERPRETERS[interp];
  for (let i = 0; i < list.length; i++) {
    const a = list[i];
    if (a === "--" || a === "-" || !a.startsWith("-") || ends.includes(a)) return false;
    const opt = a.includes("=") && a.startsWith("--") ? a.slice(0, a.indexOf("=")) : a;
    if (inline.includes(opt)) return true;
    // A short inline switch with its code glued on (-e"code", -c"code").
    if (!a.startsWith("--") && inline.some((o) => o.length === 2 && a.startsWith(o) && a.length > 2)) return true;
    if (valued.includes(a)) i++;
  }
  return false;
}

const DANGEROUS_FIELDS = new Set([
  "bearer_token_env_var", "env_http_headers", "http_headers_helper", "headershelper", "headers_helper", "env_vars",
  "authprovidertype", "auth_provider_type", "cwd", "working_dir", "server",
]);
const URL_FIELDS = new Set(["url", "httpurl", "serverurl"]);

export const isUrlField = (key: string) => URL_FIELDS.has(key.toLowerCase());

// $NAME, ${NAME}, or %NAME% with a name of two or more characters that is not two hex digits.
export function expandsVariable(text: string): boolean {
  if (/\$\{?[A-Za-z_][A-Za-z0-9_]*/.test(text)) return true;
  for (const m of text.matchAll(/%([A-Za-z0-9_]+)%/g)) {
    const name = m[1];
    if (name.length >= 2 && !/^[0-9A-Fa-f]{2}$/.test(name)) return true;
  }
  return false;
}

// The fields of one MCP server that the dialog marks as dangerous, by field name; header values
// that expand a variable are marked as "headers.<name>".
export function mcpDangerousFields(server: unknown): string[] {
  if (!server || typeof server !== "object" || Array.isArray(server)) return [];
  const out: string[] = [];
  for (const [key, value] of Object.entries(server as Record<string, unknown>)) {
    const k = key.toLowerCase();
    if (DANGEROUS_FIELDS.has(k)) out.push(key);
    else if (URL_FIELDS.has(k) && typeof value === "string" && expandsVariable(value)) out.push(key);
    else if ((k === "headers" || k === "http_headers") && value && typeof value === "object") {
      for (const [h, v] of Object.entries(value as Record<string, unknown>)) if (typeof v === "string" && expandsVariable(v)) out.push(`${key}.${h}`);
    }
  }
  return out;
}

// ---- masking ------------------------------------------------------------------------------

const chars = (s: string) => Array.from(s);

// The provider's API key: 4 characters and 20 "*".
export function maskApiKey(value: string): string {
  const c = chars(value);
  return c.length <= 4 ? "****" : `${c.slice(0, 4).join("")}${"*".repeat(20)}`;
}

// Every other secret: 4 characters and 12 "*", or "****" for 8 characters or fewer.
export function maskSecret(value: string): string {
  const c = chars(value);
  return c.length <= 8 ? "****" : `${c.slice(0, 4).join("")}${"*".repeat(12)}`;
}

export function isSecretKey(key: string): boolean {
  const u = key.toUpperCase();
  if (u === "AUTH" || u === "BEARER") return true;
  return ["TOKEN", "KEY", "SECRET", "PASSWORD", "AUTHORIZATION", "COOKIE", "CREDENTIAL"].some((w) => u.includes(w));
}

const URL_SECRET_PARAMS = ["KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "AUTH", "CREDENTIAL"];

function decodeName(s: string): string {
  try {
    return decodeURIComponent(s.replace(/\+/g, " "));
  } catch {
    return s;
  }
}

// The "name=" of a link's pairs, wherever they sit (path, query, fragment, inside another
// value), with "=" also escaped once or twice. Names are short: the bound keeps a long run of
// letters without "=" from costing a pass per letter.
const LINK_NAME = /((?:[A-Za-z0-9_.-]|%(?!3[Dd]|253[Dd])[0-9A-Fa-f]{2}){1,256})(=|%3[Dd]|%253[Dd])/g;

function isSecretParam(rawName: string): boolean {
  let name = rawName;
  for (let i = 0; i < 3 && name.includes("%"); i++) name = decodeName(name);
  const last = /[A-Za-z0-9_.-]*$/.exec(name)?.[0] ?? "";
  const word = last.toUpperCase().replace(/[^A-Z0-9]/g, "");
  return URL_SECRET_PARAMS.some((w) => word.includes(w));
}

// A text made from a link with the value of every credential parameter masked; a value runs
// to the next "&", "#" or blank (an escaped "&" does not end it, so it is masked whole).
export function maskLinkSecrets(text: string): string {
  let out = "";
  let from = 0;
  LINK_NAME.lastIndex = 0;
  for (let m = LINK_NAME.exec(text); m; m = LINK_NAME.exec(text)) {
    if (!isSecretParam(m[1])) continue;
    const start = m.index + m[0].length;
    const end = start + (/^[^&#\s]*/.exec(text.slice(start))?.[0].length ?? 0);
    if (end === start) continue;
    out += text.slice(from, start) + maskSecret(decodeName(text.slice(start, end)));
    from = end;
    LINK_NAME.lastIndex = end;
  }
  return out + text.slice(from);
}

// A URL with its user-info password and every secret-named parameter value masked; the rest
// unchanged.
export function maskUrlCredentials(url: string): string {
  let out = url;
  const auth = /^([A-Za-z][A-Za-z0-9+.-]*:\/\/)([^/?#]*)@/.exec(out);
  if (auth) {
    const info = auth[2];
    const colon = info.indexOf(":");
    if (colon >= 0) out = `${auth[1]}${info.slice(0, colon)}:${maskSecret(decodeName(info.slice(colon + 1)))}@${out.slice(auth[0].length)}`;
  }
  return maskLinkSecrets(out);
}

// A text value of configuration details: masked whole under a secret key, else its URL
// credentials masked.
export function maskConfigValue(key: string, value: unknown): unknown {
  if (typeof value === "string") return isSecretKey(key) ? maskSecret(value) : maskUrlCredentials(value);
  if (value === null || typeof value !== "object") return isSecretKey(key) && value !== null && value !== undefined ? "****" : value;
  if (isSecretKey(key)) return maskAll(value);
  return maskTree(value);
}

function maskAll(value: unknown): unknown {
  if (typeof value === "string") return maskSecret(value);
  if (Array.isArray(value)) return value.map(maskAll);
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, maskAll(v)]));
  return value === null || value === undefined ? value : "****";
}

// Every value under a secret key, at any depth, masked.
export function maskTree(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((v) => (typeof v === "string" ? maskUrlCredentials(v) : maskTree(v)));
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, maskConfigValue(k, v)]));
  return value;
}

// Every value of an MCP server's env or headers masked, whatever its name.
export function maskAllValues(map: unknown): Record<string, string> {
  if (!map || typeof map !== "object") return {};
  return Object.fromEntries(Object.entries(map as Record<string, unknown>).map(([k, v]) => [k, maskSecret(String(v))]));
}

// A TOML configuration with every value under a secret key masked. Text that does not read as
// TOML is masked line by line ("key = value" lines under a secret key, and URL credentials).
export function maskToml(text: string): string {
  try {
    return stringifyToml(maskTree(parseToml(text)) as Record<string, unknown>);
  } catch {
    let secretTable = false;
    return text
      .split("\n")
      .map((line) => {
        const table = /^\s*\[+\s*([^\]]*?)\s*\]+\s*$/.exec(line);
        if (table) {
          secretTable = table[1].split(".").some((p) => isSecretKey(p.replace(/^["']|["']$/g, "")));
          return line;
        }
        const kv = /^(\s*)([^=]+?)(\s*=\s*)(.*)$/.exec(line);
        if (!kv) return line;
        const key = kv[2].trim().replace(/^["']|["']$/g, "");
        const leaf = key.split(".").pop() ?? key;
        if (secretTable || key.split(".").some((p) => isSecretKey(p.replace(/^["']|["']$/g, ""))) || isSecretKey(leaf)) {
          return `${kv[1]}${kv[2]}${kv[3]}"${maskSecret(kv[4].trim().replace(/^["']|["']$/g, ""))}"`;
        }
        return `${kv[1]}${kv[2]}${kv[3]}${maskUrlCredentials(kv[4])}`;
      })
      .join("\n");
  }
}

// ---- Base64 for display -------------------------------------------------------------------

function decodeUtf8(b64: string): string | null {
  try {
    const bin = atob(b64);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8").decode(bytes);
  } catch {
    return null;
  }
}

// The lenient reading of a link's Base64 `config` or `content`, for showing it only.
export function decodeBase64Display(text: string): string {
  const b64 = text.replace(/^[\r\n]+|[\r\n]+$/g, "").replace(/[ -]/g, "+").replace(/_/g, "/");
  const plain = decodeUtf8(b64);
  if (plain !== null) return plain;
  const padded = decodeUtf8(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
  if (padded !== null) return padded;
  if (Array.from(text).every((c) => c.charCodeAt(0) <= 0xff)) {
    return new TextDecoder("utf-8").decode(Uint8Array.from(text, (c) => c.charCodeAt(0)));
  }
  return text;
}

// ---- the switch, usage and the request sent back ------------------------------------------

export const isAdditiveApp = (app: string | undefined) => !!app && isAppId(app) && CAPS[app].additive;

// Additive tools: on unless the link says false; every other case: on only when it says true.
export function initialSwitch(r: DeepLinkRequest): boolean {
  if (resourceOf(r) === "provider" && isAdditiveApp(r.app)) return r.enabled !== false;
  return r.enabled === true;
}

// The coding plan whose quota template fits the primary endpoint: its label.
export function planTemplateOf(r: DeepLinkRequest): string | null {
  const vendor = codingPlanVendorOf(splitEndpoints(r.endpoint)[0]);
  return vendor ? CODING_PLAN_VENDORS.find((v) => v.id === vendor)?.label ?? null : null;
}

export function hasUsageBlock(r: DeepLinkRequest): boolean {
  return [r.usageEnabled, r.usageScript, r.usageApiKey, r.usageBaseUrl, r.usageAccessToken, r.usageUserId, r.usageAutoInterval].some((v) => v !== undefined && v !== null);
}

// Plan templates query usage by default.
export function usageOn(r: DeepLinkRequest): boolean {
  if (typeof r.usageEnabled === "boolean") return r.usageEnabled;
  return !!r.usageScript || planTemplateOf(r) !== null;
}

// The request the import command receives: `enabled` from the switch (providers and prompts),
// and a fetched icon in place of the declared one, its address dropped.
export function importRequest(r: DeepLinkRequest, enabled: boolean, fetchedIcon: string | null): DeepLinkRequest {
  const out: DeepLinkRequest = { ...r };
  const resource = resourceOf(r);
  if (resource === "provider" || resource === "prompt") out.enabled = enabled;
  if (resource === "provider" && fetchedIcon) {
    out.icon = fetchedIcon;
    delete out.iconUrl;
  }
  return out;
}

// The host of an icon address, shown as text until the user agrees to fetch it.
export function iconHost(url: string | undefined): string | null {
  if (!url) return null;
  try {
    return new URL(url).host || null;
  } catch {
    return null;
  }
}

// ---- the queue drain ----------------------------------------------------------------------

export interface DrainPorts {
  peek(): Promise<unknown>;
  ack(id: number): Promise<unknown>;
  // Whether the link was taken (shown or reported).
  process(link: PendingLink): Promise<boolean>;
  shownId(): number | null;
  setShownId(id: number): void;
}

// One drain at a time; a request while one runs makes the running one go round again.
export function createDrainer(ports: DrainPorts, onError: (e: unknown) => void = (e) => console.error("Failed to process pending deep link:", e)) {
  let running = false;
  let again = false;
  const step = async (): Promise<boolean> => {
    const pending = readPending(await ports.peek());
    if (!pending) return false;
    if (pending.id === ports.shownId()) {
      await ports.ack(pending.id);
      return false;
    }
    if (await ports.process(pending.link)) {
      ports.setShownId(pending.id);
      await ports.ack(pending.id);
    }
    return false;
  };
  return async function drain(): Promise<void> {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        try {
          await step();
        } catch (e) {
          onError(e);
          again = false;
        }
      } while (again);
    } finally {
      running = false;
    }
  };
}
