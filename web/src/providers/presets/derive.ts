// The preset lists of seven tools computed from the Pi table: each keeps the row's descriptive
// fields (name, web site, key page, category, family, plan, region, partner fields, icon) and
// converts only the provider key and the settings into the tool's own shape.
import type { ProviderPreset } from "./types";

export interface PiModel {
  id: string;
  name?: string;
  reasoning?: boolean;
  input?: string[];
  contextWindow?: number;
  maxTokens?: number;
  compat?: Record<string, unknown>;
  thinkingLevelMap?: Record<string, string | null>;
  [extra: string]: unknown;
}

export interface PiSettings {
  name?: string;
  baseUrl?: string;
  api?: string;
  apiKey?: string;
  headers?: Record<string, string>;
  compat?: Record<string, unknown>;
  models?: PiModel[];
  [extra: string]: unknown;
}

export type PiPreset = ProviderPreset & { settingsConfig?: PiSettings };

const DESCRIPTIVE = [
  "name", "nameKey", "websiteUrl", "apiKeyUrl", "category", "family", "planKey", "regionKey", "isPartner", "primePartner",
  "partnerPromotionKey", "icon", "iconColor", "theme", "weight",
] as const;

function descriptive(row: ProviderPreset): ProviderPreset {
  const out: ProviderPreset = { name: row.name };
  for (const k of DESCRIPTIVE) if (row[k] !== undefined) (out as any)[k] = row[k];
  return out;
}

const PREFIX = "tallowby-";
export function stripPrefix(key: string | undefined): string {
  return (key ?? "").startsWith(PREFIX) ? key!.slice(PREFIX.length) : key ?? "";
}
export function copilotKey(key: string | undefined): string {
  return stripPrefix(key).replace(/[^A-Za-z0-9._-]/g, "").slice(0, 64);
}

const three = new Set(["openai-completions", "openai-responses", "anthropic-messages"]);
const models = (r: PiPreset) => r.settingsConfig?.models ?? [];
const api = (r: PiPreset) => r.settingsConfig?.api ?? "";
const isLocal = (r: PiPreset) => r.category === "local";
const LEVELS = ["off", "minimal", "low", "medium", "high", "xhigh", "max"] as const;

function mapped(m: PiModel, level: string): string | null | undefined {
  return m.thinkingLevelMap && level in m.thinkingLevelMap ? m.thinkingLevelMap[level] : undefined;
}
const forcedAdaptive = (m: PiModel, row: PiPreset) => !!(m.compat?.forceAdaptiveThinking ?? row.settingsConfig?.compat?.forceAdaptiveThinking);

// ---- omp -------------------------------------------------------------------------------------

export function ompCompat(compat: Record<string, unknown> | undefined): Record<string, unknown> | undefined {
  if (!compat) return undefined;
  const out: Record<string, unknown> = { ...compat };
  const needsReasoning = out.requiresReasoningContentOnAssistantMessages === true;
  delete out.forceAdaptiveThinking;
  delete out.requiresReasoningContentOnAssistantMessages;
  delete out.deferredToolsMode;
  if (out.thinkingFormat === "deepseek") out.thinkingFormat = "zai";
  if (needsReasoning)
    Object.assign(out, {
      reasoningContentField: "reasoning_content", requiresReasoningContentForToolCalls: true,
      requiresReasoningContentForAllAssistantTurns: true, allowsSyntheticReasoningContentForToolCalls: false,
    });
  return Object.keys(out).length ? out : undefined;
}

function ompRow(r: PiPreset): ProviderPreset {
  const { name: _drop, compat, models: ms, ...rest } = r.settingsConfig ?? {};
  const settings: Record<string, unknown> = { ...rest };
  const c = ompCompat(compat);
  if (c) settings.compat = c;
  settings.models = (ms ?? []).map(({ thinkingLevelMap: _t, compat: mc, ...m }) => {
    const mcv = ompCompat(mc);
    return mcv ? { ...m, compat: mcv } : m;
  });
  return { ...descriptive(r), providerKey: r.providerKey, settingsConfig: settings };
}

// ---- kimi ------------------------------------------------------------------------------------

const KIMI_TYPES: Record<string, string> = {
  "openai-completions": "openai", "openai-responses": "openai_responses", "anthropic-messages": "anthropic", "google-generative-ai": "google-genai",
};

function efforts(m: PiModel) {
  const values = LEVELS.filter((l) => l !== "off").map((l) => mapped(m, l)).filter((v): v is string => typeof v === "string");
  const distinct = [...new Set(values)];
  const def = mapped(m, "medium") ?? mapped(m, "high") ?? distinct[0];
  const off = mapped(m, "off");
  return { distinct, def: typeof def === "string" ? def : undefined, off: typeof off === "string" ? off : undefined };
}

function kimiRow(r: PiPreset): ProviderPreset {
  const s = r.settingsConfig ?? {};
  const key = stripPrefix(r.providerKey);
  const kimiFamily = r.family === "kimi";
  const type = kimiFamily ? "kimi" : KIMI_TYPES[api(r)];
  let base = s.baseUrl ?? "";
  if (kimiFamily && api(r) === "anthropic-messages" && !/\/v1\/?$/.test(base)) base = `${base.replace(/\/+$/, "")}/v1`;
  const out: Record<string, unknown> = {};
  for (const m of models(r)) {
    const caps = ["tool_use"];
    if (m.input?.includes("image")) caps.push("image_in");
    if (m.reasoning) caps.push("thinking");
    if (m.thinkingLevelMap && m.thinkingLevelMap.off === null) caps.push("always_thinking");
    if (kimiFamily && m.compat?.deferredToolsMode === "kimi") caps.push("dynamically_loaded_tools");
    const entry: Record<string, unknown> = { model: m.id, display_name: m.name ?? m.id, max_context_size: m.contextWindow, capabilities: caps };
    if (api(r) === "anthropic-messages") {
      if (m.maxTokens) entry.max_output_size = m.maxTokens;
      if (forcedAdaptive(m, r)) entry.adaptive_thinking = true;
    }
    if (api(r).startsWith("openai") && (m.compat?.requiresReasoningContentOnAssistantMessages ?? s.compat?.requiresReasoningContentOnAssistantMessages))
      entry.reasoning_key = "reasoning_content";
    if (m.reasoning) {
      const e = efforts(m);
      if (e.distinct.length) entry.support_efforts = e.distinct;
      if (e.def) entry.default_effort = e.def;
      if (e.off) entry.off_effort = e.off;
    }
    out[`${key}/${m.id}`] = entry;
  }
  return {
    ...descriptive(r), providerKey: key,
    settingsConfig: {
      provider: { type, base_url: base, api_key: isLocal(r) ? "local" : s.apiKey ?? "", ...(s.headers ? { custom_headers: s.headers } : {}) },
      models: out,
    },
  };
}

// ---- qoder -----------------------------------------------------------------------------------

const QODER_PROTOCOL: Record<string, string> = { "openai-completions": "openai", "openai-responses": "openai-responses", "anthropic-messages": "anthropic" };

function qoderRow(r: PiPreset): ProviderPreset {
  const s = r.settingsConfig ?? {};
  const anthropic = api(r) === "anthropic-messages";
  const ms = models(r).map((m) => {
    const adaptive = anthropic && forcedAdaptive(m, r);
    const levels = ["low", "medium", "high", "xhigh", "max"].filter((l) => typeof mapped(m, l) === "string");
    const entry: Record<string, unknown> = {
      model: m.id, displayName: m.name ?? m.id, contextWindow: m.contextWindow, maxOutputTokens: m.maxTokens,
      capabilities: {
        tools: true, vision: !!m.input?.includes("image"),
        thinking: {
          modes: adaptive ? ["adaptive"] : m.reasoning ? ["enabled"] : [],
          ...(anthropic && m.reasoning && !adaptive ? { requiresBudgetForEnabled: true } : {}),
          ...(levels.length ? { supportedEffortLevels: levels } : {}),
        },
      },
    };
    const f = m.compat?.maxTokensField ?? s.compat?.maxTokensField;
    if (f === "max_tokens" || f === "max_completion_tokens") entry.maxTokensField = f;
    return entry;
  });
  return {
    ...descriptive(r), providerKey: stripPrefix(r.providerKey),
    settingsConfig: {
      displayName: r.name, type: "openai-compatible", protocol: QODER_PROTOCOL[api(r)], authType: anthropic ? "api-key" : "bearer",
      baseUrl: s.baseUrl ?? "", apiKey: s.apiKey ?? "", model: models(r)[0]?.id, models: ms,
    },
  };
}

// ---- copilot ---------------------------------------------------------------------------------

const COPILOT_WIRE: Record<string, [string, string | undefined]> = {
  "openai-completions": ["openai", "completions"], "openai-responses": ["openai", "responses"], "anthropic-messages": ["anthropic", undefined],
};

function copilotRow(r: PiPreset): ProviderPreset {
  const s = r.settingsConfig ?? {};
  const [type, wireApi] = COPILOT_WIRE[api(r)];
  return {
    ...descriptive(r), providerKey: copilotKey(r.providerKey),
    settingsConfig: {
      provider: {
        type, ...(wireApi ? { wireApi } : {}), baseUrl: s.baseUrl, apiKey: isLocal(r) ? "local" : s.apiKey ?? "", ...(s.headers ? { headers: s.headers } : {}),
      },
      models: models(r).map((m) => {
        const ctx = m.contextWindow ?? 0, out = m.maxTokens ?? 0;
        return {
          id: m.id, ...(m.name && m.name !== m.id ? { name: m.name } : {}),
          ...(ctx > 0 ? { maxContextWindowTokens: ctx } : {}), ...(out > 0 && (ctx <= 0 || out < ctx) ? { maxOutputTokens: out } : {}),
        };
      }),
    },
  };
}

// ---- mcode and dsh --------------------------------------------------------------------------

const MCODE_FLAGS = new Set([
  "supportsStore", "supportsDeveloperRole", "supportsReasoningEffort", "supportsUsageInStreaming", "requiresToolResultName",
  "requiresAssistantAfterToolResult", "requiresThinkingAsText", "requiresReasoningContentOnAssistantMessages", "supportsStrictMode",
  "supportsLongCacheRetention", "supportsEagerToolInputStreaming", "supportsCacheControlOnTools", "supportsTemperature",
  "sendSessionAffinityHeaders", "sendSessionIdHeader", "zaiToolStream", "forceAdaptiveThinking", "allowEmptySignature",
]);
const MCODE_ENUMS: Record<string, string[]> = {
  maxTokensField: ["max_tokens", "max_completion_tokens"],
  thinkingFormat: ["openai", "openrouter", "together", "deepseek", "zai", "qwen", "qwen-chat-template", "string-thinking", "ant-ling"],
  cacheControlFormat: ["anthropic"],
};
export function mcodeKnows(compat: Record<string, unknown> | undefined): boolean {
  return Object.entries(compat ?? {}).every(([k, v]) =>
    MCODE_FLAGS.has(k) ? typeof v === "boolean" : MCODE_ENUMS[k] ? MCODE_ENUMS[k].includes(v as string) : false,
  );
}

const DSH_ACCEPTS: Record<string, string[]> = {
  "openai-completions": [
    "supportsStore", "supportsDeveloperRole", "supportsReasoningEffort", "supportsUsageInStreaming", "supportsFinishReason", "maxTokensField",
    "requiresToolResultName", "requiresAssistantAfterToolResult", "requiresThinkingAsText", "requiresReasoningContentOnAssistantMessages",
    "thinkingFormat", "chatTemplateKwargs", "chatTemplateArgs", "supportsThinkingTokenBudget", "thinkingTokenBudgetField", "vllmPriority",
    "supportsStrictMode", "cacheControlFormat", "supportsLongCacheRetention",
  ],
  "openai-responses": ["supportsDeveloperRole", "supportsMaxOutputTokens", "supportsStrictMode", "supportsLongCacheRetention"],
  "anthropic-messages": [
    "supportsEagerToolInputStreaming", "supportsLongCacheRetention", "supportsCacheControlOnTools", "supportsTemperature",
    "forceAdaptiveThinking", "allowEmptySignature", "supportsStrictTools",
  ],
};
export function dshCompat(apiName: string, compat: Record<string, unknown> | undefined) {
  const keep = new Set(DSH_ACCEPTS[apiName] ?? []);
  const out = Object.fromEntries(Object.entries(compat ?? {}).filter(([k]) => keep.has(k)));
  return Object.keys(out).length ? out : undefined;
}

const MCODE_DEFAULT_EFFORT: Record<string, string> = { minimal: "low", low: "low", medium: "medium", high: "high", xhigh: "high", max: "high" };

function harnessModel(m: PiModel, r: PiPreset, kind: "mcode" | "dsh"): Record<string, unknown> {
  const entry: Record<string, unknown> = {
    name: m.name ?? m.id, reasoning: !!m.reasoning,
    modalities: { input: m.input ?? ["text"], output: ["text"] },
    limit: { context: m.contextWindow, output: m.maxTokens },
  };
  const compat = kind === "dsh" ? dshCompat(api(r), m.compat) : m.compat;
  if (compat && Object.keys(compat).length) entry.compat = compat;
  if (kind === "mcode" && forcedAdaptive(m, r)) {
    const opts: string[] = [];
    for (const l of Object.keys(MCODE_DEFAULT_EFFORT)) {
      const v = mapped(m, l);
      const value = v === undefined ? MCODE_DEFAULT_EFFORT[l] : v;
      if (value !== null && !opts.includes(value)) opts.push(value);
    }
    entry.thinking = { effortOptions: opts };
  }
  if (kind === "dsh" && m.reasoning) {
    const map: Record<string, string | null> = { off: null, minimal: "minimal", low: "low", medium: "medium", high: "high", ...(m.thinkingLevelMap ?? {}) };
    const offDefined = !!m.thinkingLevelMap && "off" in m.thinkingLevelMap;
    entry.reasoningEfforts = Object.fromEntries(Object.entries(map).filter(([k, v]) => v !== null || (k === "off" && !offDefined)));
  }
  return entry;
}

function harnessRow(r: PiPreset, kind: "mcode" | "dsh"): ProviderPreset | null {
  const s = r.settingsConfig ?? {};
  const ms = kind === "mcode" ? models(r).filter((m) => mcodeKnows(m.compat)) : models(r);
  if (kind === "mcode" && ms.length === 0) return null;
  const providerCompat = kind === "dsh" ? dshCompat(api(r), s.compat) : undefined;
  return {
    ...descriptive(r), providerKey: kind === "mcode" ? stripPrefix(r.providerKey) : r.providerKey,
    settingsConfig: {
      name: r.name, kind: "custom", enabled: true, api: api(r),
      options: { baseURL: s.baseUrl ?? "", apiKey: kind === "dsh" ? s.apiKey ?? "" : "", ...(s.headers ? { headers: s.headers } : {}) },
      ...(providerCompat ? { compat: providerCompat } : {}),
      models: Object.fromEntries(ms.map((m) => [m.id, harnessModel(m, r, kind)])),
    },
  };
}

// ---- workbuddy -------------------------------------------------------------------------------

function workbuddyRow(r: PiPreset): ProviderPreset {
  const s = r.settingsConfig ?? {};
  const base = (s.baseUrl ?? "").replace(/\/+$/, "");
  // A row without an address stays without one, so the form asks for it.
  const url = base === "" || base.endsWith("/chat/completions") ? base : `${base}/chat/completions`;
  const out: ProviderPreset = {
    ...descriptive(r), providerKey: r.providerKey,
    settingsConfig: {
      vendor: r.name, url, apiKey: "",
      models: models(r).map((m) => {
        const entry: Record<string, unknown> = {
          id: m.id, maxInputTokens: m.contextWindow, maxOutputTokens: m.maxTokens, supportsToolCall: true,
          supportsImages: !!m.input?.includes("image"), supportsReasoning: !!m.reasoning,
        };
        if (m.reasoning) {
          const supported = ["low", "medium", "high", "xhigh", "max"].filter((l) => {
            const v = mapped(m, l);
            return l === "xhigh" || l === "max" ? typeof v === "string" : v !== null;
          });
          entry.reasoning = {
            supportedEfforts: supported, defaultEffort: supported.includes("high") ? "high" : supported[supported.length - 1],
            canDisableThinking: mapped(m, "off") !== null, ...(m.thinkingLevelMap ? { levelMap: m.thinkingLevelMap } : {}),
          };
        }
        return entry;
      }),
    },
  };
  if (r.name === "OpenCode Go") Object.assign(out, { family: "opencode", planKey: "coding" });
  if (r.name === "StepFun" || r.name === "StepFun en") out.planKey = "stepPlan";
  return out;
}

// ---- the lists -------------------------------------------------------------------------------

export type DerivedTool = "omp" | "kimi" | "qoder" | "copilot" | "mcode" | "dsh" | "workbuddy";

export function deriveFor(tool: DerivedTool, pi: readonly PiPreset[], opts: { openAiApiRow?: PiPreset; qoderEdition?: "intl" | "cn" } = {}): ProviderPreset[] {
  switch (tool) {
    case "omp":
      return pi
        .filter((r) => r.name !== "Mistral AI" && [...three, "google-generative-ai", "bedrock-converse-stream"].includes(api(r)))
        .map(ompRow);
    case "kimi":
      return [
        { name: "Kimi Code official sign-in", providerKey: "kimi-official-account", category: "official" },
        ...pi
          .filter((r) => r.name !== "Mistral AI" && r.name !== "AWS Bedrock" && (three.has(api(r)) || api(r) === "google-generative-ai") && models(r).length > 0)
          .map(kimiRow),
      ];
    case "qoder":
      return [
        { name: opts.qoderEdition === "cn" ? "Qoder CN Account" : "Qoder Account", providerKey: "qoder-official-account", category: "official" },
        ...pi.filter((r) => three.has(api(r)) && !r.settingsConfig?.headers).map(qoderRow),
      ];
    case "copilot":
      return [
        { name: "GitHub Copilot", providerKey: "copilot-official", category: "official" },
        ...pi.filter((r) => three.has(api(r)) && !!r.settingsConfig?.baseUrl && models(r).length > 0).map(copilotRow),
      ];
    case "mcode":
      return [...pi, ...(opts.openAiApiRow ? [opts.openAiApiRow] : [])]
        .filter((r) => three.has(api(r)))
        .map((r) => harnessRow(r, "mcode"))
        .filter((r): r is ProviderPreset => r !== null);
    case "dsh":
      return [
        { name: "DeepSeek official sign-in", providerKey: "dsh-official-account", category: "official" },
        ...pi.filter((r) => three.has(api(r))).map((r) => harnessRow(r, "dsh")!),
      ];
    case "workbuddy":
      return [
        { name: "WorkBuddy Official Sign-in", providerKey: "workbuddy-official", category: "official" },
        ...pi
          .filter((r) => r.name === "FastAIToken" || (api(r) === "openai-completions" && !r.settingsConfig?.compat && !r.settingsConfig?.headers))
          .map(workbuddyRow),
      ];
  }
}
