// The structured fields of the tools whose sections share one shape: a few provider-level
// fields and a table of models, each cell bound to a path in the stored configuration. One
// renderer (ToolFields) draws them; these helpers read and write the configuration so the
// fields and the JSON editor below stay in step.

type Path = readonly string[];

export interface Option {
  value: string;
  // Literal label, or a text key when it starts with "providerForm.".
  label: string;
}

export type CellKind =
  | { kind: "text" }
  | { kind: "number" }
  | { kind: "checkbox" }
  // A list of strings typed as comma-separated text.
  | { kind: "list" }
  // A thinking-level map typed as "level=value" pairs; "-" marks a level unavailable (null),
  // a level left out keeps the default.
  | { kind: "levels" }
  // A JSON object typed as text; text that is not an object is not written.
  | { kind: "object" }
  // The object's members other than `own` (those other columns edit), as one JSON object typed as
  // text; writing replaces exactly those members.
  | { kind: "rest"; own: readonly string[] }
  // Membership of `token` in the string list at the path (input types, capabilities).
  | { kind: "token"; token: string }
  // `asList`: the value is kept as the only member of a list (an empty choice leaves it empty).
  | { kind: "select"; options: readonly Option[]; asList?: boolean };

export type FieldSpec = { path: Path; label: string; hint?: string } & (
  | CellKind
  // An object of names to values at the path; `exclude` names belong to other fields, `parse`
  // turns numbers and booleans into their JSON values, `inner` stores each value under that key.
  | { kind: "pairs"; exclude?: readonly string[]; parse?: boolean; inner?: string }
  // A JSON object edited as text; invalid text is reported, never written.
  | { kind: "json" }
);

export type ColumnSpec = { path: Path; label: string } & CellKind;

export interface ModelTable {
  path: Path;
  // "array": a list of objects with the id at `idPath`; "map": an object keyed by the id, or by
  // `keyOf(id)` with the id also stored at `idPath`.
  shape: "array" | "map";
  idPath?: Path;
  idLabel?: string;
  keyOf?(id: string, providerKey: string): string;
  columns: readonly ColumnSpec[];
  // Where a model's context window and output limit go, filled from fetched metadata.
  limits?: { context?: Path; output?: Path };
}

export interface SectionSpec {
  fields: readonly FieldSpec[];
  models?: ModelTable;
  // Text keys of notes shown above the fields.
  notes?: readonly string[];
}

// ---- paths ------------------------------------------------------------------------------------

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === "object" && !Array.isArray(v);

export function getAt(o: unknown, path: Path): unknown {
  return path.reduce<unknown>((x, k) => (isObject(x) ? x[k] : undefined), o);
}

// Sets a value (undefined deletes it); parents emptied by a delete are removed too.
export function setAt(o: Record<string, any>, path: Path, value: unknown): Record<string, any> {
  const [head, ...rest] = path;
  const next = { ...o };
  if (rest.length === 0) {
    if (value === undefined) delete next[head];
    else next[head] = value;
    return next;
  }
  const child = setAt(isObject(next[head]) ? next[head] : {}, rest, value);
  if (Object.keys(child).length === 0 && value === undefined) delete next[head];
  else next[head] = child;
  return next;
}

// ---- cells ------------------------------------------------------------------------------------

// A number field keeps text that is not a number as typed, so the tool's checks can name it.
export function parseNumber(raw: string): number | string | undefined {
  const s = raw.trim();
  if (s === "") return undefined;
  return /^-?\d+(\.\d+)?$/.test(s) ? Number(s) : s;
}

export function parseLoose(raw: string): unknown {
  const s = raw.trim();
  if (s === "true") return true;
  if (s === "false") return false;
  if (/^-?\d+(\.\d+)?$/.test(s)) return Number(s);
  return raw;
}

export function cellValue(o: unknown, c: { path: Path } & CellKind): string | boolean {
  const v = getAt(o, c.path);
  switch (c.kind) {
    case "checkbox":
      return v === true;
    case "token":
      return Array.isArray(v) && v.includes(c.token);
    case "list":
      return Array.isArray(v) ? v.join(", ") : v === undefined || v === null ? "" : String(v);
    case "levels":
      return levelsText(v);
    case "object":
      return isObject(v) ? JSON.stringify(v) : "";
    case "rest": {
      const rest = isObject(v) ? Object.fromEntries(Object.entries(v).filter(([k]) => !c.own.includes(k))) : {};
      return Object.keys(rest).length ? JSON.stringify(rest) : "";
    }
    case "select":
      if (c.asList) return Array.isArray(v) && v.length ? String(v[0]) : "";
      return v === undefined || v === null ? "" : String(v);
    default:
      return v === undefined || v === null ? "" : String(v);
  }
}

export function writeCell(o: Record<string, any>, c: { path: Path } & CellKind, raw: string | boolean): Record<string, any> {
  switch (c.kind) {
    case "checkbox":
      return setAt(o, c.path, raw ? true : undefined);
    case "token": {
      const list: unknown[] = Array.isArray(getAt(o, c.path)) ? [...(getAt(o, c.path) as unknown[])] : [];
      const has = list.includes(c.token);
      if (raw && !has) list.push(c.token);
      if (!raw && has) list.splice(list.indexOf(c.token), 1);
      return setAt(o, c.path, list.length ? list : undefined);
    }
    case "number":
      return setAt(o, c.path, parseNumber(String(raw)));
    case "levels":
      return setAt(o, c.path, parseLevels(String(raw)));
    case "object": {
      if (String(raw).trim() === "") return setAt(o, c.path, undefined);
      try {
        const v = JSON.parse(String(raw));
        return isObject(v) ? setAt(o, c.path, Object.keys(v).length ? v : undefined) : o;
      } catch {
        return o;
      }
    }
    case "rest": {
      let v: unknown = {};
      if (String(raw).trim() !== "") {
        try {
          v = JSON.parse(String(raw));
        } catch {
          return o;
        }
      }
      if (!isObject(v) || Object.keys(v).some((k) => c.own.includes(k))) return o;
      const cur = getAt(o, c.path);
      const kept = isObject(cur) ? Object.fromEntries(Object.entries(cur).filter(([k]) => c.own.includes(k))) : {};
      const next = { ...kept, ...v };
      return c.path.length === 0 ? next : setAt(o, c.path, next);
    }
    case "list": {
      const items = String(raw).split(",").map((x) => x.trim()).filter(Boolean);
      return setAt(o, c.path, items.length ? items : undefined);
    }
    case "select":
      if (c.asList) return setAt(o, c.path, raw ? [String(raw)] : []);
      return setAt(o, c.path, String(raw) === "" ? undefined : String(raw));
    default:
      return setAt(o, c.path, String(raw) === "" ? undefined : String(raw));
  }
}

// ---- thinking-level maps ---------------------------------------------------------------------

export const THINKING_LEVELS = ["off", "minimal", "low", "medium", "high", "xhigh", "max"] as const;

export function levelsText(v: unknown): string {
  if (!isObject(v)) return "";
  return Object.entries(v).map(([k, x]) => `${k}=${x === null ? "-" : String(x)}`).join(", ");
}

// Unknown level names and pairs without "=" are left out.
export function parseLevels(text: string): Record<string, string | null> | undefined {
  const out: Record<string, string | null> = {};
  for (const part of text.split(",")) {
    const i = part.indexOf("=");
    if (i < 0) continue;
    const level = part.slice(0, i).trim(), value = part.slice(i + 1).trim();
    if (!(THINKING_LEVELS as readonly string[]).includes(level) || value === "") continue;
    out[level] = value === "-" ? null : value;
  }
  return Object.keys(out).length ? out : undefined;
}

// ---- name/value pairs -------------------------------------------------------------------------

export type Pair = [string, string];

export function readPairs(cfg: unknown, f: Extract<FieldSpec, { kind: "pairs" }>): Pair[] {
  const o = getAt(cfg, f.path);
  if (!isObject(o)) return [];
  return Object.entries(o)
    .filter(([k]) => !f.exclude?.includes(k))
    .map(([k, v]) => {
      const inner = f.inner && isObject(v) ? v[f.inner] : v;
      return [k, inner === undefined || inner === null ? "" : typeof inner === "string" ? inner : JSON.stringify(inner)];
    });
}

// Rows with an empty name are dropped; excluded members of the object are kept as they were.
export function writePairs(cfg: Record<string, any>, f: Extract<FieldSpec, { kind: "pairs" }>, rows: readonly Pair[]): Record<string, any> {
  const old = getAt(cfg, f.path);
  const kept = isObject(old) ? Object.fromEntries(Object.entries(old).filter(([k]) => f.exclude?.includes(k))) : {};
  for (const [k, raw] of rows) {
    const name = k.trim();
    if (name === "") continue;
    const value = f.parse ? parseLoose(raw) : raw;
    if (f.inner) {
      const prev = isObject(old) && isObject(old[name]) ? old[name] : {};
      kept[name] = { ...prev, [f.inner]: value };
    } else kept[name] = value;
  }
  return setAt(cfg, f.path, Object.keys(kept).length ? kept : undefined);
}

// ---- JSON object fields -----------------------------------------------------------------------

export type JsonFieldProblem = { key: "providerForm.fields.notObject"; values: { field: string } } | { key: "providerForm.fields.invalidJson" };

export function jsonFieldProblem(text: string, label: string): JsonFieldProblem | null {
  if (text.trim() === "") return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { key: "providerForm.fields.invalidJson" };
  }
  return isObject(v) ? null : { key: "providerForm.fields.notObject", values: { field: label } };
}

// ---- model tables -----------------------------------------------------------------------------

export interface ModelRow {
  id: string;
  value: Record<string, any>;
}

export function modelRows(cfg: unknown, t: ModelTable): ModelRow[] {
  const list = getAt(cfg, t.path);
  if (t.shape === "array") {
    if (!Array.isArray(list)) return [];
    return list.map((m) => {
      const value = isObject(m) ? m : typeof m === "string" ? { [t.idPath?.[0] ?? "id"]: m } : {};
      return { id: String(getAt(value, t.idPath ?? ["id"]) ?? ""), value };
    });
  }
  if (!isObject(list)) return [];
  return Object.entries(list).map(([key, v]) => {
    const value = isObject(v) ? v : {};
    return { id: t.idPath ? String(getAt(value, t.idPath) ?? "") : key, value };
  });
}

export function writeModelRows(cfg: Record<string, any>, t: ModelTable, rows: readonly ModelRow[], providerKey = ""): Record<string, any> {
  if (t.shape === "array") {
    return setAt(cfg, t.path, rows.map((r) => setAt(r.value, t.idPath ?? ["id"], r.id)));
  }
  const out: Record<string, any> = {};
  for (const r of rows) {
    if (r.id === "") continue;
    out[t.keyOf ? t.keyOf(r.id, providerKey) : r.id] = t.idPath ? setAt(r.value, t.idPath, r.id) : r.value;
  }
  return setAt(cfg, t.path, out);
}

// Adds a model (an id already listed is refused with false).
export function addModel(cfg: Record<string, any>, t: ModelTable, id: string, providerKey = ""): Record<string, any> | false {
  const clean = id.trim();
  const rows = modelRows(cfg, t);
  if (clean === "" || rows.some((r) => r.id === clean)) return false;
  return writeModelRows(cfg, t, [...rows, { id: clean, value: {} }], providerKey);
}

// ---- the tools --------------------------------------------------------------------------------

const L = (k: string) => `providerForm.fields.${k}`;
const num = (path: Path, label: string): ColumnSpec => ({ path, label: L(label), kind: "number" });
const name = (path: Path = ["name"]): ColumnSpec => ({ path, label: L("displayName"), kind: "text" });

const OPENCODE_PACKAGES: Option[] = [
  { value: "@ai-sdk/openai-compatible", label: "OpenAI Compatible (@ai-sdk/openai-compatible)" },
  { value: "@ai-sdk/openai", label: "OpenAI (@ai-sdk/openai)" },
  { value: "@ai-sdk/anthropic", label: "Anthropic (@ai-sdk/anthropic)" },
  { value: "@ai-sdk/google", label: "Google (@ai-sdk/google)" },
];
const PI_APIS: Option[] = ["openai-completions", "openai-responses", "anthropic-messages", "google-generative-ai", "bedrock-converse-stream"].map((v) => ({ value: v, label: v }));

const opencode: SectionSpec = {
  fields: [
    { path: ["npm"], label: L("npm"), kind: "select", options: OPENCODE_PACKAGES },
    { path: ["options", "headers"], label: L("headers"), kind: "pairs" },
    { path: ["options"], label: L("extraOptions"), kind: "pairs", exclude: ["baseURL", "apiKey", "headers"], parse: true },
  ],
  models: {
    path: ["models"], shape: "map", limits: { context: ["limit", "context"], output: ["limit", "output"] },
    columns: [
      name(), num(["limit", "context"], "contextWindow"), num(["limit", "output"], "maxOutput"), { path: ["options"], label: L("modelOptions"), kind: "object" },
      { path: [], label: L("modelProperties"), kind: "rest", own: ["id", "name", "limit", "options"] },
    ],
  },
};

const omo: SectionSpec = {
  fields: [
    { path: ["agents"], label: L("omoAgents"), kind: "pairs", inner: "model" },
    { path: ["categories"], label: L("omoCategories"), kind: "pairs", inner: "model" },
    { path: ["otherFields"], label: L("omoOther"), kind: "json" },
  ],
};

const openclaw: SectionSpec = {
  fields: [
    { path: ["api"], label: L("apiProtocol"), kind: "select", options: PI_APIS.slice(0, 4) },
    // OpenClaw sends the provider's own headers with every request.
    { path: ["headers", "User-Agent"], label: L("sendUserAgent"), hint: L("sendUserAgentHint"), kind: "text" },
  ],
  models: {
    path: ["models"], shape: "array", idPath: ["id"], limits: { context: ["contextWindow"], output: ["maxTokens"] },
    columns: [
      name(), num(["contextWindow"], "contextLength"), num(["maxTokens"], "maxOutput"),
      { path: ["reasoning"], label: L("extendedThinking"), kind: "checkbox" },
      { path: ["input"], label: L("imageInput"), kind: "token", token: "image" },
      num(["cost", "input"], "costInput"), num(["cost", "output"], "costOutput"),
      num(["cost", "cacheRead"], "costCacheRead"), num(["cost", "cacheWrite"], "costCacheWrite"),
    ],
  },
};

const hermes: SectionSpec = {
  fields: [
    {
      path: ["api_mode"], label: L("apiMode"), kind: "select",
      options: [
        { value: "chat_completions", label: "OpenAI Chat Completions" },
        { value: "anthropic_messages", label: "Anthropic Messages" },
        { value: "codex_responses", label: "OpenAI Responses" },
        { value: "bedrock_converse", label: "AWS Bedrock Converse" },
      ],
    },
    { path: ["rate_limit_delay"], label: L("rateLimitDelay"), kind: "number" },
  ],
  models: {
    path: ["models"], shape: "array", idPath: ["id"], limits: { context: ["context_length"] },
    columns: [name(), num(["context_length"], "contextLength"), { path: ["supports_vision"], label: L("imageInput"), kind: "checkbox" }],
  },
  notes: [L("hermesDefaultModel")],
};

const zcode: SectionSpec = {
  fields: [
    { path: ["name"], label: "providerForm.name", kind: "text" },
    {
      path: ["kind"], label: L("providerKind"), kind: "select",
      options: [
        { value: "openai-compatible", label: "OpenAI Chat Completions" },
        { value: "openai", label: "OpenAI Responses" },
        { value: "anthropic", label: "Anthropic Messages" },
        { value: "ollama", label: "Ollama" },
      ],
    },
  ],
  models: { path: ["models"], shape: "map", limits: { context: ["limit", "context"], output: ["limit", "output"] }, columns: [num(["limit", "context"], "contextLength"), num(["limit", "output"], "maxOutput")] },
};

const piModels: ModelTable = {
  path: ["models"], shape: "array", idPath: ["id"], limits: { context: ["contextWindow"], output: ["maxTokens"] },
  columns: [
    name(), { path: ["reasoning"], label: L("reasoning"), kind: "checkbox" },
    { path: ["input"], label: L("imageInput"), kind: "token", token: "image" },
    num(["contextWindow"], "contextWindow"), num(["maxTokens"], "maxOutput"),
    { path: ["thinkingLevelMap"], label: L("thinkingLevels"), kind: "levels" },
  ],
};
const pi: SectionSpec = {
  fields: [
    { path: ["name"], label: L("displayNameProvider"), kind: "text" },
    { path: ["api"], label: L("api"), kind: "select", options: PI_APIS },
    { path: ["compat"], label: L("compat"), kind: "pairs", parse: true },
  ],
  models: piModels,
};
const omp: SectionSpec = {
  ...pi,
  fields: [
    ...pi.fields,
    {
      path: ["discovery", "type"], label: L("modelDiscovery"), kind: "select",
      options: [
        { value: "", label: L("discoveryOff") }, { value: "openai", label: "OpenAI model list" }, { value: "proxy", label: "Proxy" },
        { value: "ollama", label: "Ollama" }, { value: "llama.cpp", label: "llama.cpp" }, { value: "lm-studio", label: "LM Studio" },
        { value: "litellm", label: "LiteLLM" }, { value: "apple", label: "Apple on-device" },
      ],
    },
  ],
};

const harnessModels: ModelTable = {
  path: ["models"], shape: "map", limits: { context: ["limit", "context"], output: ["limit", "output"] },
  columns: [
    name(), { path: ["reasoning"], label: L("reasoning"), kind: "checkbox" },
    { path: ["modalities", "input"], label: L("imageInput"), kind: "token", token: "image" },
    num(["limit", "context"], "contextWindow"), num(["limit", "output"], "maxOutput"),
  ],
};
const harness: SectionSpec = {
  fields: [{ path: ["api"], label: L("api"), kind: "select", options: PI_APIS.slice(0, 3) }],
  models: harnessModels,
};

const copilot: SectionSpec = {
  fields: [
    {
      path: ["provider", "type"], label: L("apiFormat"), kind: "select",
      options: [{ value: "openai", label: "OpenAI" }, { value: "azure", label: "Azure OpenAI" }, { value: "anthropic", label: "Anthropic" }],
    },
    { path: ["provider", "wireApi"], label: L("wireApi"), kind: "select", options: [{ value: "completions", label: "Chat Completions" }, { value: "responses", label: "Responses" }] },
    { path: ["provider", "azure", "apiVersion"], label: L("azureApiVersion"), kind: "text" },
  ],
  models: {
    path: ["models"], shape: "array", idPath: ["id"], limits: { context: ["maxContextWindowTokens"], output: ["maxOutputTokens"] },
    columns: [
      name(), { path: ["wireModel"], label: L("upstreamModel"), kind: "text" }, num(["maxContextWindowTokens"], "contextWindow"),
      num(["maxPromptTokens"], "maxPrompt"), num(["maxOutputTokens"], "maxOutput"),
    ],
  },
};

const kimiCaps = (token: string, label: string): ColumnSpec => ({ path: ["capabilities"], label: L(label), kind: "token", token });
const kimi: SectionSpec = {
  fields: [{
    path: ["provider", "type"], label: L("providerType"), kind: "select",
    options: ["kimi", "openai", "openai_responses", "anthropic", "google-genai"].map((v) => ({ value: v, label: v })),
  }],
  models: {
    path: ["models"], shape: "map", idPath: ["model"], limits: { context: ["max_context_size"] }, keyOf: (id, key) => (key ? `${key}/${id}` : id),
    columns: [
      name(["display_name"]), num(["max_context_size"], "contextSize"), kimiCaps("image_in", "imageInput"), kimiCaps("thinking", "thinking"),
      kimiCaps("always_thinking", "alwaysThinking"), kimiCaps("tool_use", "toolUse"), kimiCaps("dynamically_loaded_tools", "loadToolsOnDemand"),
    ],
  },
};

const qoder: SectionSpec = {
  fields: [
    { path: ["displayName"], label: L("displayNameProvider"), kind: "text" },
    {
      path: ["protocol"], label: L("api"), kind: "select",
      options: [{ value: "openai", label: "OpenAI Chat Completions" }, { value: "openai-responses", label: "OpenAI Responses" }, { value: "anthropic", label: "Anthropic Messages" }],
    },
    { path: ["model"], label: L("defaultModel"), kind: "text" },
  ],
  models: {
    path: ["models"], shape: "array", idPath: ["model"], limits: { context: ["contextWindow"], output: ["maxOutputTokens"] },
    columns: [
      name(["displayName"]), num(["contextWindow"], "contextWindow"), num(["maxOutputTokens"], "maxOutput"),
      { path: ["capabilities", "vision"], label: L("imageInput"), kind: "checkbox" },
      {
        path: ["capabilities", "thinking", "modes"], label: L("thinkingMode"), kind: "select", asList: true,
        options: [{ value: "", label: L("thinkingOff") }, { value: "adaptive", label: L("thinkingAdaptive") }, { value: "enabled", label: L("thinkingBudgeted") }],
      },
    ],
  },
  notes: [L("qoderKeyHint")],
};

const workbuddy: SectionSpec = {
  fields: [{ path: ["vendor"], label: L("vendorLabel"), kind: "text" }],
  models: {
    path: ["models"], shape: "array", idPath: ["id"], limits: { context: ["maxInputTokens"], output: ["maxOutputTokens"] },
    columns: [
      num(["maxInputTokens"], "maxInput"), num(["maxOutputTokens"], "maxOutput"),
      { path: ["supportsImages"], label: L("imageInput"), kind: "checkbox" },
      { path: ["supportsReasoning"], label: L("thinking"), kind: "checkbox" },
      { path: ["reasoning", "supportedEfforts"], label: L("thinkingEfforts"), kind: "list" },
      { path: ["reasoning", "canDisableThinking"], label: L("canDisableThinking"), kind: "checkbox" },
    ],
  },
};

const codebuddy: SectionSpec = {
  fields: [
    { path: ["vendor"], label: L("vendorLabel"), kind: "text" },
    { path: ["name"], label: L("displayName"), kind: "text" },
    { path: ["maxInputTokens"], label: L("maxInput"), kind: "number" },
    { path: ["maxOutputTokens"], label: L("maxOutput"), kind: "number" },
    { path: ["supportsToolCall"], label: L("toolUse"), kind: "checkbox" },
    { path: ["supportsImages"], label: L("imageInput"), kind: "checkbox" },
  ],
};

// ---- Codex ---------------------------------------------------------------------------------------

// The models a Codex card offers, kept in `modelCatalog` beside the files.
export const CODEX_CATALOG: SectionSpec = {
  fields: [{ path: ["modelCatalog", "autoReviewModel"], label: L("codexAutoReview"), kind: "text" }],
  models: {
    path: ["modelCatalog", "models"], shape: "array", idPath: ["model"], idLabel: L("codexRequestModel"), limits: { context: ["contextWindow"] },
    columns: [
      { path: ["displayName"], label: L("codexMenuName"), kind: "text" }, num(["contextWindow"], "contextWindow"),
      { path: ["reasoningLevels"], label: L("codexReasoningLevels"), kind: "list" },
      { path: ["fast"], label: L("codexFast"), kind: "checkbox" }, { path: ["lite"], label: L("codexLite"), kind: "checkbox" },
    ],
  },
};

// Settings of a Codex card that live in its meta, by upstream format.
export function codexMetaFields(apiFormat: string): FieldSpec[] {
  const out: FieldSpec[] = [];
  if (apiFormat === "openai_chat")
    out.push(
      { path: ["codexChatReasoning", "supportsThinking"], label: L("codexSupportsThinking"), kind: "checkbox" },
      { path: ["codexChatReasoning", "supportsEffort"], label: L("codexSupportsEffort"), kind: "checkbox" },
      { path: ["codexChatReasoning", "thinkingParam"], label: L("codexThinkingParam"), kind: "text" },
    );
  if (apiFormat === "anthropic")
    out.push(
      {
        path: ["apiKeyField"], label: "providerForm.authField", kind: "select",
        options: [{ value: "", label: "ANTHROPIC_AUTH_TOKEN (Authorization)" }, { value: "ANTHROPIC_API_KEY", label: "ANTHROPIC_API_KEY (x-api-key)" }],
      },
      { path: ["impersonateClaudeCode"], label: L("codexImpersonate"), kind: "checkbox" },
      { path: ["maxOutputTokens"], label: L("codexMaxOutput"), kind: "number", hint: L("codexMaxOutputHint") },
    );
  out.push({
    path: ["promptCacheRouting"], label: L("codexCacheRouting"), kind: "select",
    options: [{ value: "", label: L("cacheAuto") }, { value: "enabled", label: L("cacheEnabled") }, { value: "disabled", label: L("cacheDisabled") }],
  });
  return out;
}
export const CODEX_META_KEYS = ["codexChatReasoning", "apiKeyField", "impersonateClaudeCode", "maxOutputTokens", "promptCacheRouting"] as const;

// ---- TOML values edited in place ---------------------------------------------------------------
// One key of one table ("" for the top level) is read or replaced; the rest of the text, its
// comments and layout included, stays as it is.

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const LINE = (key: string) => new RegExp(`^([ \\t]*${escapeRe(key)}[ \\t]*=[ \\t]*)("(?:[^"\\\\]|\\\\.)*"|'[^']*'|[^#\\r\\n]*?)([ \\t]*(?:#.*)?)$`, "m");

function tableRange(text: string, table: string): [number, number] | null {
  let start = 0;
  if (table !== "") {
    const header = new RegExp(`^\\s*\\[\\s*${table.split(".").map(escapeRe).join("\\s*\\.\\s*")}\\s*\\][ \\t]*$`, "m").exec(text);
    if (!header) return null;
    start = header.index + header[0].length;
  }
  const next = /^\s*\[/m.exec(text.slice(start));
  return [start, next ? start + next.index : text.length];
}

// The raw value text of a key ("" when absent); strings come back unquoted.
export function tomlValue(text: string, table: string, key: string): string {
  const r = tableRange(text, table);
  if (!r) return "";
  const m = LINE(key).exec(text.slice(r[0], r[1]));
  if (!m) return "";
  const v = m[2].trim();
  try {
    return v.startsWith('"') ? JSON.parse(v) : v.startsWith("'") ? v.slice(1, -1) : v;
  } catch {
    return "";
  }
}

// Sets a key to a TOML value text (`raw`), or removes it with null; a missing table is added.
export function setTomlValue(text: string, table: string, key: string, raw: string | null): string {
  let r = tableRange(text, table);
  if (!r) {
    if (raw === null) return text;
    text = `${text}${text === "" || text.endsWith("\n") ? "" : "\n"}[${table}]\n`;
    r = tableRange(text, table)!;
  }
  const body = text.slice(r[0], r[1]);
  const re = LINE(key);
  let next: string;
  if (re.test(body)) next = raw === null ? body.replace(new RegExp(`${re.source}\\r?\\n?`, "m"), "") : body.replace(re, (_m, a, _b, c) => `${a}${raw}${c}`);
  else if (raw === null) next = body;
  else if (table === "") next = `${key} = ${raw}\n${body}`;
  else next = `\n${key} = ${raw}${body}`;
  return text.slice(0, r[0]) + next + text.slice(r[1]);
}

export const tomlTopString = (text: string, key: string) => tomlValue(text, "", key);
export const setTomlTopString = (text: string, key: string, value: string) => setTomlValue(text, "", key, value === "" ? null : JSON.stringify(value));

export const TOOL_SECTIONS: Readonly<Record<string, SectionSpec>> = {
  opencode, openclaw, hermes, zcode, pi, omp, mcode: harness, dsh: harness, copilot, kimi, qoder, workbuddy, codebuddy,
};

// Official cards of most tools have nothing to edit; Kimi's edit their models and Copilot's pass
// a model and a reasoning effort to the terminal.
const OFFICIAL_SECTIONS: Readonly<Record<string, SectionSpec>> = {
  kimi: { fields: [], models: kimi.models },
  copilot: {
    fields: [
      { path: ["env", "COPILOT_MODEL"], label: L("copilotModel"), kind: "text", hint: L("copilotDefault") },
      {
        path: ["reasoningEffort"], label: "providerForm.reasoningEffort", kind: "select",
        options: [{ value: "", label: L("copilotDefault") }, ...["none", "minimal", "low", "medium", "high", "xhigh", "max"].map((v) => ({ value: v, label: v }))],
      },
    ],
  },
};

// The section of a card: OMO cards of OpenCode edit their agent and category assignments.
export function sectionFor(app: string, category: string | undefined): SectionSpec | undefined {
  if (category === "official") return OFFICIAL_SECTIONS[app];
  if (app === "opencode" && (category === "omo" || category === "omo-slim")) return omo;
  return TOOL_SECTIONS[app];
}

export interface ModelLimits {
  contextWindow?: number;
  maxOutput?: number;
}

// The table after a pick: listed models kept in the picked order of the old list, new ones
// appended; limits known from metadata fill the new rows' empty places. Returns the ids filled.
export function applyPickedModels(
  cfg: Record<string, any>, t: ModelTable, ids: readonly string[], limits: Readonly<Record<string, ModelLimits>>, providerKey = "",
): { cfg: Record<string, any>; filled: string[] } {
  const old = modelRows(cfg, t);
  const kept = old.filter((r) => ids.includes(r.id));
  const filled: string[] = [];
  const added = ids.filter((id) => !kept.some((r) => r.id === id)).map((id) => {
    let value: Record<string, any> = {};
    const l = limits[id];
    if (l && t.limits) {
      if (t.limits.context && l.contextWindow) value = setAt(value, t.limits.context, l.contextWindow);
      if (t.limits.output && l.maxOutput) value = setAt(value, t.limits.output, l.maxOutput);
      if (Object.keys(value).length) filled.push(id);
    }
    return { id, value };
  });
  return { cfg: writeModelRows(cfg, t, [...kept, ...added], providerKey), filled };
}

// The limits a preset's models state, whatever the tool's shape of them.
export function presetLimits(models: unknown): Record<string, ModelLimits> {
  const out: Record<string, ModelLimits> = {};
  const entries: [string, any][] = Array.isArray(models)
    ? models.map((m) => [String(m?.id ?? m?.model ?? ""), m])
    : isObject(models) ? Object.entries(models).map(([k, m]) => [String(m?.model ?? k), m]) : [];
  const n = (...vs: unknown[]) => vs.find((v): v is number => typeof v === "number" && Number.isSafeInteger(v) && v > 0);
  for (const [id, m] of entries) {
    if (!id || !isObject(m)) continue;
    const l = { contextWindow: n(m.contextWindow, m.max_context_size, m.maxInputTokens, m.limit?.context), maxOutput: n(m.maxTokens, m.maxOutputTokens, m.limit?.output) };
    if (l.contextWindow || l.maxOutput) out[id] = l;
  }
  return out;
}
