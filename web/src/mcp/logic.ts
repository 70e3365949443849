// The MCP view's rules: search, the connection summary, the form model of a connection and
// back, the paste recogniser with its normalisation, masked values in the JSON editor, the
// form's validation, the readable back-end errors, copying, templates and connectivity states.
import { parse as parseToml } from "smol-toml";

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Spec = Record<string, any>;

export interface McpServer {
  id: string;
  name?: string;
  server: Spec;
  apps: Record<string, boolean>;
  description?: string;
  homepage?: string;
  docs?: string;
  tags?: string[];
  source?: string;
}

// The tools with an MCP column, in the tool order; only the visible ones become columns.
export const MCP_APPS = [
  "claude", "codex", "gemini", "grokbuild", "opencode", "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp",
  "copilot", "workbuddy", "codebuddy", "zcode", "qoder",
] as const;
// Tools that keep one file entry per server: a failed write retries per cell.
export const PER_ENTRY_APPS = ["mcode", "kimi", "codebuddy", "dsh", "workbuddy", "pi", "agy", "omp", "copilot", "zcode", "qoder"];

export const mcpColumns = (visible: readonly string[]) => MCP_APPS.filter((a) => visible.includes(a));

// ---- search and summary --------------------------------------------------------------------

export function matchesServer(key: string, s: McpServer, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const c = s.server ?? {};
  const hay = [key, s.id, s.name, s.description, ...(s.tags ?? []), c.type, c.command, ...(Array.isArray(c.args) ? c.args : []), c.cwd, c.url, s.homepage, s.docs, s.source]
    .filter((v) => typeof v === "string")
    .join(" ")
    .toLowerCase();
  return hay.includes(q);
}

export function connectionSummary(spec: Spec): string {
  if (typeof spec?.url === "string" && spec.url && (spec.type === "http" || spec.type === "sse" || !spec.command))
    return spec.url.replace(/^https?:\/\//, "");
  const args = Array.isArray(spec?.args) ? spec.args : [];
  return [spec?.command ?? "", ...args].filter((x) => x !== "").join(" ");
}

export const enabledApps = (s: McpServer, columns: readonly string[]) => columns.filter((a) => s.apps?.[a]);

// ---- form model ----------------------------------------------------------------------------

export type Transport = "stdio" | "http" | "sse";
export interface Row {
  name: string;
  value: string;
}
export interface FormModel {
  transport: Transport;
  command: string;
  args: string[];
  env: Row[];
  headers: Row[];
  cwd: string;
  url: string;
  extra: Spec;
}

const KNOWN = ["type", "command", "args", "env", "cwd", "url", "headers"];

export function transportOf(spec: Spec): Transport {
  if (spec.type === "http" || spec.type === "sse" || spec.type === "stdio") return spec.type;
  return typeof spec.url === "string" && spec.command === undefined ? "http" : "stdio";
}

const rows = (o: unknown): Row[] =>
  o && typeof o === "object" && !Array.isArray(o) ? Object.entries(o as Record<string, unknown>).map(([name, value]) => ({ name, value: String(value ?? "") })) : [];

export function specToForm(spec: Spec): FormModel {
  const extra: Spec = {};
  for (const [k, v] of Object.entries(spec ?? {})) if (!KNOWN.includes(k)) extra[k] = v;
  return {
    transport: transportOf(spec ?? {}),
    command: typeof spec?.command === "string" ? spec.command : "",
    args: Array.isArray(spec?.args) ? spec.args.map(String) : [],
    env: rows(spec?.env),
    headers: rows(spec?.headers),
    cwd: typeof spec?.cwd === "string" ? spec.cwd : "",
    url: typeof spec?.url === "string" ? spec.url : "",
    extra,
  };
}

const rowsObject = (rs: Row[]) => {
  const o: Record<string, string> = {};
  for (const r of rs) if (r.name.trim() !== "") o[r.name.trim()] = r.value;
  return o;
};

export function formToSpec(f: FormModel): Spec {
  const out: Spec = { type: f.transport };
  if (f.transport === "stdio") {
    out.command = f.command.trim();
    if (f.args.length) out.args = [...f.args];
    const env = rowsObject(f.env);
    if (Object.keys(env).length) out.env = env;
    if (f.cwd.trim()) out.cwd = f.cwd.trim();
  } else {
    out.url = f.url.trim();
    const headers = rowsObject(f.headers);
    if (Object.keys(headers).length) out.headers = headers;
  }
  return { ...out, ...f.extra };
}

// ---- normalisation and paste recognition --------------------------------------------------

const isObj = (v: unknown): v is Record<string, any> => !!v && typeof v === "object" && !Array.isArray(v);

export function isServerSpec(v: unknown): boolean {
  if (!isObj(v)) return false;
  return typeof v.command === "string" || (Array.isArray(v.command) && v.command.length > 0) || typeof v.url === "string";
}

// One server spec in the stored form: OpenCode's local/remote entries, the streamable-http
// spellings, a missing type and Codex's `http_headers`.
export function normalizeSpec(input: Spec): Spec {
  const spec: Spec = { ...input };
  if (Array.isArray(spec.command) || spec.type === "local" || spec.type === "remote") {
    if (spec.type === "remote" || (typeof spec.url === "string" && spec.command === undefined)) {
      const out: Spec = { type: "http", url: spec.url };
      if (isObj(spec.headers)) out.headers = spec.headers;
      return out;
    }
    const cmd: string[] = Array.isArray(spec.command) ? spec.command.map(String) : typeof spec.command === "string" ? [spec.command] : [];
    const out: Spec = { type: "stdio", command: cmd[0] ?? "" };
    const args = [...cmd.slice(1), ...(Array.isArray(spec.args) ? spec.args.map(String) : [])];
    if (args.length) out.args = args;
    const env = isObj(spec.environment) ? spec.environment : isObj(spec.env) ? spec.env : null;
    if (env) out.env = env;
    if (typeof spec.cwd === "string") out.cwd = spec.cwd;
    return out;
  }
  if (spec.type === "streamable-http" || spec.type === "streamableHttp") spec.type = "http";
  if (spec.type === undefined) spec.type = typeof spec.url === "string" && spec.command === undefined ? "http" : "stdio";
  if (spec.http_headers !== undefined && spec.headers === undefined) {
    spec.headers = spec.http_headers;
    delete spec.http_headers;
  }
  return spec;
}

export type PasteFormat = "codexToml" | "mcpServers" | "opencode" | "codex" | "single" | "named";
export type PasteResult =
  | { ok: true; format: PasteFormat; servers: { name: string | null; spec: Spec }[] }
  | { ok: false };

function parseLoose(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    // A bare `"name": {...}` pair, perhaps with a trailing comma.
    const body = text.trim().replace(/,\s*$/, "");
    return JSON.parse(`{${body}}`);
  }
}

export function recognizePaste(text: string): PasteResult {
  if (!text.trim()) return { ok: false };
  let root: unknown;
  let format: PasteFormat | null = null;
  try {
    if (/^\s*\[mcp_servers\./m.test(text)) {
      root = (parseToml(text) as any).mcp_servers;
      format = "codexToml";
    } else root = parseLoose(text);
  } catch {
    return { ok: false };
  }
  if (!isObj(root)) return { ok: false };
  let table: Record<string, any> | null = null;
  if (format === "codexToml") table = root;
  else if (isObj(root.mcpServers)) [table, format] = [root.mcpServers, "mcpServers"];
  else if (isObj(root.mcp)) [table, format] = [root.mcp, "opencode"];
  else if (isObj(root.mcp_servers)) [table, format] = [root.mcp_servers, "codex"];
  else if (isServerSpec(root)) return { ok: true, format: "single", servers: [{ name: null, spec: normalizeSpec(root) }] };
  else [table, format] = [root, "named"];
  const entries = Object.entries(table!);
  if (entries.length === 0 || !entries.every(([, v]) => isServerSpec(v))) return { ok: false };
  return { ok: true, format: format!, servers: entries.map(([name, spec]) => ({ name, spec: normalizeSpec(spec) })) };
}

// ---- masked values in the JSON editor -----------------------------------------------------

export const MASK = "••••••••";

export function maskSpec(spec: Spec): Spec {
  const out: Spec = { ...spec };
  for (const k of ["env", "headers"]) if (isObj(spec[k])) out[k] = Object.fromEntries(Object.keys(spec[k]).map((n) => [n, MASK]));
  return out;
}

export type JsonParse = { ok: true; spec: Spec } | { ok: false; error: "syntax"; line: number | null } | { ok: false; error: "notObject" } | { ok: false; error: "masked"; key: string };

function syntaxLine(text: string, e: unknown): number | null {
  const msg = e instanceof Error ? e.message : String(e);
  const line = /line (\d+)/i.exec(msg);
  if (line) return Number(line[1]);
  const pos = /position (\d+)/i.exec(msg);
  if (pos) return text.slice(0, Number(pos[1])).split("\n").length;
  return null;
}

// Reads the JSON editor's text back: a masked value takes the draft's value of the same key;
// a masked value under a key the draft does not have is refused.
export function parseJsonEditor(text: string, draft: Spec): JsonParse {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: "syntax", line: syntaxLine(text, e) };
  }
  if (!isObj(v)) return { ok: false, error: "notObject" };
  const spec: Spec = { ...v };
  for (const group of ["env", "headers"]) {
    if (!isObj(spec[group])) continue;
    const next: Record<string, unknown> = {};
    for (const [k, val] of Object.entries(spec[group])) {
      if (val === MASK) {
        const old = isObj(draft[group]) ? draft[group][k] : undefined;
        if (old === undefined) return { ok: false, error: "masked", key: `${group}.${k}` };
        next[k] = old;
      } else next[k] = val;
    }
    spec[group] = next;
  }
  return { ok: true, spec: normalizeSpec(spec) };
}

// ---- validation ---------------------------------------------------------------------------

export type FieldError = { field: "name" | "command" | "url"; key: string; values?: Record<string, string> };

export function validateForm(name: string, isNew: boolean, existing: readonly string[], f: FormModel): FieldError[] {
  const out: FieldError[] = [];
  const n = name.trim();
  if (isNew) {
    if (!n) out.push({ field: "name", key: "nameRequired" });
    else if (/\s/.test(name)) out.push({ field: "name", key: "nameSpaces" });
    else if (existing.includes(n)) out.push({ field: "name", key: "nameExists", values: { name: n } });
  }
  if (f.transport === "stdio") {
    if (!f.command.trim()) out.push({ field: "command", key: "commandRequired" });
  } else if (!f.url.trim()) out.push({ field: "url", key: "urlRequired" });
  else if (!/^https?:\/\//.test(f.url.trim())) out.push({ field: "url", key: "urlScheme" });
  return out;
}

// The record saved: switches are OpenClaw off, then the previous ones (or all off), then the
// ticked columns; empty metadata left out.
export function buildServer(input: {
  id: string;
  displayName: string;
  spec: Spec;
  previousApps?: Record<string, boolean>;
  columns: readonly string[];
  ticked: readonly string[];
  description: string;
  homepage: string;
  docs: string;
  tags: string;
}): McpServer {
  const apps: Record<string, boolean> = { openclaw: false };
  for (const a of MCP_APPS) apps[a] = input.previousApps?.[a] ?? false;
  for (const a of input.columns) apps[a] = input.ticked.includes(a);
  const s: McpServer = { id: input.id, name: input.displayName.trim() || input.id, server: input.spec, apps };
  if (input.description.trim()) s.description = input.description.trim();
  if (input.homepage.trim()) s.homepage = input.homepage.trim();
  if (input.docs.trim()) s.docs = input.docs.trim();
  const tags = splitTags(input.tags);
  if (tags.length) s.tags = tags;
  return s;
}

export const splitTags = (text: string) => text.split(/[,，]/).map((t) => t.trim()).filter(Boolean);

// ---- readable back-end errors --------------------------------------------------------------

export type Readable = { key: string; values?: Record<string, string> } | { raw: string };

// The back end's own wording of the MCP failures (Chinese, sometimes after the
// "MCP 校验失败: " lead-in) and the interface's text for each.
const JSON_SHAPE = [
  "MCP 服务器定义必须为 JSON 对象", "MCP 服务器条目必须为 JSON 对象", "MCP 服务器条目缺少 server 字段",
  "MCP 服务器 server 字段必须为 JSON 对象", "MCP 服务器连接定义必须为 JSON 对象", "MCP 服务器 '", "不是对象",
  "服务器配置必须是对象", "MCP 服务器 name 必须为字符串", "MCP 服务器 description 必须为字符串",
  "MCP 服务器 homepage 必须为字符串", "MCP 服务器 docs 必须为字符串", "MCP 服务器 tags 必须为字符串数组",
  "MCP 服务器 enabled 必须为布尔值", "MCP 服务器 type 必须是",
];
const NO_COMMAND = ["stdio 类型的 MCP 服务器缺少 command 字段", "必须包含 command 字段"];
const NO_URL = ["http 类型的 MCP 服务器缺少 url 字段", "sse 类型的 MCP 服务器缺少 url 字段", "必须包含 url 字段"];
const FILE_FORMAT = ["解析 ~/.claude.json 失败", "解析 config.toml 失败", "无法识别的 TOML 格式", "TOML 内容不能为空", "序列化 config.toml 失败"];

export function readableError(text: string): Readable {
  let m: RegExpExecArray | null;
  const has = (list: string[]) => list.some((x) => text.includes(x));
  const bare = text.trim().replace(/^MCP 校验失败: /, "");
  if (/Pi 不支持 ?SSE|does not support SSE/i.test(text)) return { key: "errors.piSse" };
  if ((m = /Pi 的 MCP 服务器名只能包含字母、数字、_ 和 -：(.+)$/.exec(bare)) || (m = /names? may only contain[^:]*:\s*(\S+)/i.exec(text)))
    return { key: "errors.piName", values: { id: m[1].trim() } };
  if ((m = /Pi 把只差 - 和 _ 的服务器名视为同一个：(.+?) 与已有的 (.+?) 冲突/.exec(text)) || (m = /(\S+) conflicts with existing (\S+)/i.exec(text)))
    return { key: "errors.piConflict", values: { id: m[1], other: m[2] } };
  if (text.includes("MCP 服务器 ID 不能为空") || /identifier (is )?(required|empty)|empty id/i.test(text)) return { key: "errors.idRequired" };
  if (has(JSON_SHAPE) || /invalid json/i.test(text)) return { key: "errors.invalidJson" };
  if (has(NO_COMMAND) || /command (is )?required/i.test(text)) return { key: "errors.commandRequired" };
  if (has(NO_URL) || bare === "URL 不能为空" || /url (is )?required/i.test(text)) return { key: "errors.urlRequired" };
  if (has(FILE_FORMAT) || /invalid toml/i.test(text)) return { key: "errors.invalidToml" };
  return text.trim() ? { raw: text } : { key: "errors.saveFailed" };
}

// ---- copying -----------------------------------------------------------------------------

export function mcpServersJson(servers: McpServer[]): string {
  return JSON.stringify({ mcpServers: Object.fromEntries(servers.map((s) => [s.id, s.server])) }, null, 2);
}

// ---- templates ---------------------------------------------------------------------------

export interface Template {
  id: string;
  name: string;
  tags: string[];
  spec: Spec;
  descriptionKey: string;
  homepage: string;
  docs: string;
}

const npx = (pkg: string, windows: boolean): Spec =>
  windows ? { type: "stdio", command: "cmd", args: ["/c", "npx", "-y", pkg] } : { type: "stdio", command: "npx", args: ["-y", pkg] };

export function templates(windows = false): Template[] {
  const repo = "https://github.com/modelcontextprotocol/servers/tree/main/src/";
  return [
    { id: "fetch", name: "mcp-server-fetch", tags: ["stdio", "http"], spec: { type: "stdio", command: "uvx", args: ["mcp-server-fetch"] }, descriptionKey: "fetch", homepage: "https://github.com/modelcontextprotocol/servers", docs: `${repo}fetch` },
    { id: "time", name: "mcp-server-time", tags: ["stdio", "time"], spec: { type: "stdio", command: "uvx", args: ["mcp-server-time"] }, descriptionKey: "time", homepage: "https://github.com/modelcontextprotocol/servers", docs: `${repo}time` },
    { id: "memory", name: "@modelcontextprotocol/server-memory", tags: ["stdio", "memory"], spec: npx("@modelcontextprotocol/server-memory", windows), descriptionKey: "memory", homepage: "https://github.com/modelcontextprotocol/servers", docs: `${repo}memory` },
    { id: "sequential-thinking", name: "@modelcontextprotocol/server-sequential-thinking", tags: ["stdio", "thinking"], spec: npx("@modelcontextprotocol/server-sequential-thinking", windows), descriptionKey: "sequentialThinking", homepage: "https://github.com/modelcontextprotocol/servers", docs: `${repo}sequentialthinking` },
    { id: "context7", name: "@upstash/context7-mcp", tags: ["stdio", "docs"], spec: npx("@upstash/context7-mcp", windows), descriptionKey: "context7", homepage: "https://context7.com", docs: "https://github.com/upstash/context7" },
  ];
}

// The template's id, or the first free of id-1, id-2, …
export function freeId(base: string, taken: readonly string[]): string {
  if (!taken.includes(base)) return base;
  for (let i = 1; ; i++) if (!taken.includes(`${base}-${i}`)) return `${base}-${i}`;
}

// ---- connectivity ------------------------------------------------------------------------

export type Connectivity = "unchecked" | "checking" | "connected" | "authRequired" | "disconnected" | "disabled";
// A result belongs to the configuration it was taken for, keyed by the JSON text of its connection.
export type CheckRecord = Record<string, { key: string; status: Exclude<Connectivity, "disabled" | "unchecked"> }>;

export const specKey = (spec: Spec) => JSON.stringify(spec ?? {});

export function connectivityOf(s: McpServer, columns: readonly string[], checks: CheckRecord): Connectivity {
  if (enabledApps(s, columns).length === 0) return "disabled";
  const c = checks[s.id];
  return c && c.key === specKey(s.server) ? c.status : "unchecked";
}

export function resultStatus(status: string): Exclude<Connectivity, "disabled" | "unchecked" | "checking"> {
  return status === "connected" || status === "authRequired" ? status : "disconnected";
}

// The servers a check run takes: enabled somewhere, and not already checked in their current form.
export function toCheck(servers: McpServer[], columns: readonly string[], checks: CheckRecord): string[] {
  return servers.filter((s) => enabledApps(s, columns).length > 0 && checks[s.id]?.key !== specKey(s.server)).map((s) => s.id);
}

// ---- import -------------------------------------------------------------------------------

export function newIds(before: readonly string[], after: readonly string[]): string[] {
  return after.filter((id) => !before.includes(id)).sort();
}

export const IMPORT_FILES: Record<string, string> = {
  claude: "~/.claude.json (top-level mcpServers)",
  codex: "~/.codex/config.toml",
  gemini: "~/.gemini/settings.json",
  grokbuild: "~/.grok/config.toml",
  opencode: "~/.config/opencode/opencode.json",
  hermes: "~/.hermes/config.yaml",
  pi: "~/.pi/agent/mcp.json",
  agy: "~/.gemini/config/mcp_config.json",
  dsh: "~/.dsh/profiles/<profile>/cordis.patch.yml",
  kimi: "~/.kimi-code/mcp.json",
  copilot: "~/.copilot/mcp-config.json",
  workbuddy: "~/.workbuddy/mcp.json",
  codebuddy: "~/.codebuddy/.mcp.json",
  mcode: "~/.minimax/mcp.json",
  omp: "~/.omp/agent/mcp.json",
  zcode: "~/.zcode/cli/config.json",
  qoder: "~/.qoder/settings.json (top-level mcpServers)",
};
