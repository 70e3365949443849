// Where each tool keeps the endpoint and the key in its stored configuration, so the common
// fields and the JSON editor stay in step.
import { parse as parseToml, stringify as stringifyToml } from "smol-toml";
import type { AuthField } from "./claudeEnv";
import { setTomlTopString, setTomlValue, tomlTopString, tomlValue } from "./toolFields";

// With a model list and no model in config.toml, the first listed model becomes the default.
export function withCatalogDefault(toml: string, catalog: unknown): string {
  const models = (catalog as any)?.models;
  const first = Array.isArray(models) ? models.find((m) => typeof m?.model === "string" && m.model.trim() !== "")?.model : undefined;
  return first && tomlTopString(toml, "model").trim() === "" ? setTomlTopString(toml, "model", first.trim()) : toml;
}

// Grok Build keeps its endpoint and key in the default model's table of config.toml.
export function grokTable(toml: string): string {
  const name = tomlValue(toml, "models", "default").trim() || "default";
  return `model.${/^[A-Za-z0-9_-]+$/.test(name) ? name : JSON.stringify(name)}`;
}
export function grokGet(cfg: Record<string, any>, key: string): string {
  const toml = typeof cfg.config === "string" ? cfg.config : "";
  return tomlValue(toml, grokTable(toml), key);
}
export function grokSet(cfg: Record<string, any>, key: string, raw: string | null): Record<string, any> {
  let toml = typeof cfg.config === "string" ? cfg.config : "";
  if (tomlValue(toml, "models", "default").trim() === "") toml = setTomlValue(toml, "models", "default", '"default"');
  return { ...cfg, config: setTomlValue(toml, grokTable(toml), key, raw) };
}

type Path = readonly string[];
const PATHS: Record<string, { endpoint: Path; key: Path }> = {
  gemini: { endpoint: ["env", "GOOGLE_GEMINI_BASE_URL"], key: ["env", "GEMINI_API_KEY"] },
  agy: { endpoint: ["env", "GOOGLE_GEMINI_BASE_URL"], key: ["env", "GEMINI_API_KEY"] },
  opencode: { endpoint: ["options", "baseURL"], key: ["options", "apiKey"] },
  zcode: { endpoint: ["options", "baseURL"], key: ["options", "apiKey"] },
  openclaw: { endpoint: ["baseUrl"], key: ["apiKey"] },
  pi: { endpoint: ["baseUrl"], key: ["apiKey"] },
  omp: { endpoint: ["baseUrl"], key: ["apiKey"] },
  hermes: { endpoint: ["base_url"], key: ["api_key"] },
  codebuddy: { endpoint: ["url"], key: ["apiKey"] },
  workbuddy: { endpoint: ["url"], key: ["apiKey"] },
  qoder: { endpoint: ["baseUrl"], key: ["apiKey"] },
  copilot: { endpoint: ["provider", "baseUrl"], key: ["provider", "apiKey"] },
  kimi: { endpoint: ["provider", "base_url"], key: ["provider", "api_key"] },
  mcode: { endpoint: ["options", "baseURL"], key: ["options", "apiKey"] },
  dsh: { endpoint: ["options", "baseURL"], key: ["options", "apiKey"] },
};

function get(o: any, path: Path): string {
  const v = path.reduce((x, k) => (x && typeof x === "object" ? x[k] : undefined), o);
  return typeof v === "string" ? v : "";
}

function set(o: Record<string, any>, path: Path, value: string): Record<string, any> {
  const [head, ...rest] = path;
  const next = { ...o };
  if (rest.length === 0) {
    if (value === "") delete next[head];
    else next[head] = value;
  } else {
    next[head] = set(next[head] && typeof next[head] === "object" ? next[head] : {}, rest, value);
  }
  return next;
}

const TOML_BASE_URL = /^(\s*base_url\s*=\s*)(".*?"|'.*?')(.*)$/m;

const CLAUDE_ENV = new Set(["claude", "claude-desktop"]);

export function readEndpoint(app: string, cfg: Record<string, any>): string {
  if (CLAUDE_ENV.has(app)) return get(cfg, ["env", "ANTHROPIC_BASE_URL"]);
  if (app === "codex") {
    const m = TOML_BASE_URL.exec(typeof cfg.config === "string" ? cfg.config : "");
    if (!m) return "";
    try {
      return m[2].startsWith('"') ? JSON.parse(m[2]) : m[2].slice(1, -1);
    } catch {
      return "";
    }
  }
  if (app === "grokbuild") return grokGet(cfg, "base_url");
  return PATHS[app] ? get(cfg, PATHS[app].endpoint) : "";
}

export function readKey(app: string, cfg: Record<string, any>, authField: AuthField): string {
  if (CLAUDE_ENV.has(app)) return get(cfg, ["env", authField]);
  if (app === "grokbuild") return grokGet(cfg, "api_key");
  if (app === "codex") return get(cfg, ["auth", "OPENAI_API_KEY"]);
  return PATHS[app] ? get(cfg, PATHS[app].key) : "";
}

export function writeEndpoint(app: string, cfg: Record<string, any>, url: string): Record<string, any> {
  if (CLAUDE_ENV.has(app)) return set(cfg, ["env", "ANTHROPIC_BASE_URL"], url);
  if (app === "codex") {
    const text = typeof cfg.config === "string" ? cfg.config : "";
    const line = `base_url = ${JSON.stringify(url)}`;
    const next = TOML_BASE_URL.test(text) ? text.replace(TOML_BASE_URL, (_m, a, _b, c) => `${a}${JSON.stringify(url)}${c}`) : text === "" ? `${line}\n` : text;
    return { ...cfg, config: next };
  }
  if (app === "grokbuild") return grokSet(cfg, "base_url", JSON.stringify(url));
  return PATHS[app] ? set(cfg, PATHS[app].endpoint, url) : cfg;
}

export function writeKey(app: string, cfg: Record<string, any>, key: string, authField: AuthField): Record<string, any> {
  if (CLAUDE_ENV.has(app)) return set(cfg, ["env", authField], key);
  if (app === "grokbuild") return grokSet(cfg, "api_key", JSON.stringify(key));
  if (app === "codex") return set(cfg, ["auth", "OPENAI_API_KEY"], key);
  return PATHS[app] ? set(cfg, PATHS[app].key, key) : cfg;
}

export function hasEndpointField(app: string): boolean {
  return CLAUDE_ENV.has(app) || app === "codex" || app === "grokbuild" || app in PATHS;
}

// A Grok Build config.toml with one default model table whose values the form fills in.
export function grokConfig(baseUrl: string, backend = "responses"): string {
  return [
    "[models]", `default = "default"`, "", "[model.default]", `name = "default"`, `model = ""`,
    `base_url = ${JSON.stringify(baseUrl)}`, `api_backend = ${JSON.stringify(backend)}`, `api_key = ""`, "context_window = 256000", "",
  ].join("\n");
}

// The configuration a blank custom card starts from.
export function emptyConfig(app: string): Record<string, any> {
  switch (app) {
    case "claude":
    case "claude-desktop":
      return { env: { ANTHROPIC_BASE_URL: "", ANTHROPIC_AUTH_TOKEN: "" } };
    case "codex":
      return {
        auth: { OPENAI_API_KEY: "" },
        config: `model_provider = "custom"\nmodel = ""\n\n[model_providers.custom]\nname = "custom"\nbase_url = ""\nwire_api = "responses"\nrequires_openai_auth = true\n`,
      };
    case "gemini":
    case "agy":
      return { env: {}, config: {} };
    case "opencode":
      return { npm: "@ai-sdk/openai-compatible", options: { baseURL: "", apiKey: "" }, models: {} };
    case "openclaw":
      return { baseUrl: "", apiKey: "", api: "openai-completions", models: [] };
    case "hermes":
      return { name: "", base_url: "", api_key: "" };
    case "pi":
    case "omp":
      return { name: "", baseUrl: "", api: "openai-completions", apiKey: "", models: [] };
    case "grokbuild":
      return { config: grokConfig("") };
    case "workbuddy":
      return { vendor: "", url: "", apiKey: "", models: [] };
    case "codebuddy":
      return { name: "", vendor: "", url: "", apiKey: "", supportsToolCall: true, supportsImages: false };
    case "qoder":
      return { displayName: "", type: "openai-compatible", protocol: "openai", authType: "bearer", baseUrl: "", apiKey: "", models: [] };
    case "copilot":
      return { provider: { type: "openai", wireApi: "completions", baseUrl: "", apiKey: "" }, models: [] };
    case "kimi":
      return { provider: { type: "openai", base_url: "", api_key: "" }, models: {} };
    case "mcode":
    case "dsh":
      return { name: "", kind: "custom", enabled: true, api: "openai-completions", options: { baseURL: "", apiKey: "" }, models: {} };
    case "zcode":
      return { name: "", kind: "openai-compatible", enabled: true, source: "custom", options: { baseURL: "", apiKey: "" }, models: {} };
    default:
      return {};
  }
}

// Template placeholders ("${NAME}") replaced by the values the user filled in.
export function applyTemplateValues(text: string, values: Record<string, string>): string {
  return text.replace(/\$\{([A-Za-z0-9_]+)\}/g, (m, name) => (values[name] !== undefined && values[name] !== "" ? values[name] : m));
}

// .env text for the Gemini-family editors: one KEY=VALUE a line; blank lines and comments skipped.
export function envToText(env: Record<string, unknown> | undefined): string {
  return Object.entries(env ?? {})
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => `${k}=${String(v)}`)
    .join("\n");
}

export function textToEnv(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    const i = line.indexOf("=");
    if (i <= 0) continue;
    let value = line.slice(i + 1).trim();
    if (value.length >= 2 && (value[0] === '"' || value[0] === "'") && value.endsWith(value[0])) value = value.slice(1, -1);
    out[line.slice(0, i).trim()] = value;
  }
  return out;
}

// Sets `wire_api = "responses"` in the table that already names a wire API, else in the active
// model provider's table when there is one; other text stays as it is.
export function withWireApiResponses(toml: string): string {
  const line = /^(\s*wire_api\s*=\s*)(".*?"|'.*?')(.*)$/m;
  if (line.test(toml)) return toml.replace(line, (_m, a, _b, c) => `${a}"responses"${c}`);
  const provider = /^\s*model_provider\s*=\s*"([^"]+)"/m.exec(toml)?.[1];
  if (!provider) return toml;
  const header = new RegExp(`^\\[model_providers\\.${provider.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\]\\s*$`, "m");
  const m = header.exec(toml);
  if (!m) return toml;
  const at = m.index + m[0].length;
  return `${toml.slice(0, at)}\nwire_api = "responses"${toml.slice(at)}`;
}

// Codex's remote compaction follows the active model provider's name: "OpenAI" turns it on.
function activeProviderTable(toml: string): string | null {
  const id = tomlValue(toml, "", "model_provider").trim();
  return id ? `model_providers.${/^[A-Za-z0-9_-]+$/.test(id) ? id : JSON.stringify(id)}` : null;
}
export function remoteCompaction(toml: string): boolean {
  const table = activeProviderTable(toml);
  return !!table && tomlValue(toml, table, "name") === "OpenAI";
}
export function withRemoteCompaction(toml: string, on: boolean): string {
  const table = activeProviderTable(toml);
  if (!table) return toml;
  return setTomlValue(toml, table, "name", JSON.stringify(on ? "OpenAI" : tomlValue(toml, "", "model_provider").trim()));
}

// Kimi Code cards are edited as the TOML they become in Kimi's config.toml: one
// [providers.<key>] table and its own [models."<key>/<model>"] tables.
export function kimiToToml(cfg: Record<string, any>, key: string): string {
  const doc: Record<string, any> = { providers: { [key || "provider"]: cfg.provider ?? {} } };
  if (cfg.models && typeof cfg.models === "object" && Object.keys(cfg.models).length) doc.models = cfg.models;
  try {
    return stringifyToml(doc);
  } catch {
    return "";
  }
}

export type KimiParse = { config: Record<string, any> } | { error: string } | { scope: true };

export function kimiFromToml(text: string, key: string): KimiParse {
  let doc: Record<string, any>;
  try {
    doc = parseToml(text) as Record<string, any>;
  } catch (e) {
    return { error: (e as Error).message.split("\n")[0] };
  }
  const name = key || "provider";
  const providers = doc.providers ?? {};
  const models = doc.models ?? {};
  const extraTop = Object.keys(doc).some((k) => k !== "providers" && k !== "models");
  const otherProvider = Object.keys(providers).some((k) => k !== name);
  const otherModel = Object.keys(models).some((k) => key !== "" && !k.startsWith(`${key}/`));
  if (extraTop || otherProvider || otherModel || typeof providers[name] !== "object") return { scope: true };
  // Large integers come back as bigint; the card keeps JSON numbers.
  const plain = JSON.parse(JSON.stringify({ provider: providers[name], models }, (_k, v) => (typeof v === "bigint" ? Number(v) : v)));
  return { config: plain };
}

// The Qoder edition whose settings the cards edit: the stored choice, else China for a Chinese
// interface language, else global.
export function qoderEdition(settings: { qoderEdition?: unknown; language?: unknown } | undefined, uiLanguage = ""): "cn" | "global" {
  const stored = settings?.qoderEdition;
  if (stored === "cn" || stored === "global") return stored;
  const language = typeof settings?.language === "string" && settings.language ? settings.language : uiLanguage;
  return language.toLowerCase().startsWith("zh") ? "cn" : "global";
}
