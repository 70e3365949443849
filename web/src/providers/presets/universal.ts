// Universal providers: one definition synchronised into Claude Code, Codex and Gemini CLI. The
// preview shows what the sync writes into each tool.

export interface UniversalProvider {
  id: string;
  name: string;
  providerType: string;
  apps: { claude: boolean; codex: boolean; gemini: boolean };
  baseUrl: string;
  apiKey: string;
  models: {
    claude?: { model?: string; haikuModel?: string; sonnetModel?: string; opusModel?: string };
    codex?: { model?: string; reasoningEffort?: string };
    gemini?: { model?: string };
  };
  websiteUrl?: string;
  notes?: string;
  icon?: string;
  iconColor?: string;
  createdAt?: number;
}

export const UNIVERSAL_DEFAULT_MODELS = {
  claude: { model: "claude-sonnet-5", haikuModel: "claude-haiku-4-5-20251001", sonnetModel: "claude-sonnet-5", opusModel: "claude-opus-5" },
  codex: { model: "gpt-6.2-sol", reasoningEffort: "high" },
  gemini: { model: "gemini-3.6-flash" },
};

export interface UniversalPreset {
  name: string;
  providerType: string;
  icon?: string;
  isCustomTemplate?: boolean;
}
export const UNIVERSAL_PRESETS: UniversalPreset[] = [
  { name: "NewAPI", providerType: "newapi", icon: "newapi" },
  { name: "自定义网关", providerType: "custom_gateway", isCustomTemplate: true },
];

export function newUniversal(preset: UniversalPreset, id: string, now: number): UniversalProvider {
  return {
    id, name: preset.isCustomTemplate ? "" : preset.name, providerType: preset.providerType,
    apps: { claude: true, codex: true, gemini: true }, baseUrl: "", apiKey: "",
    models: structuredClone(UNIVERSAL_DEFAULT_MODELS), icon: preset.icon, createdAt: now,
  };
}

export function duplicateUniversal(u: UniversalProvider, id: string, now: number): UniversalProvider {
  return { ...structuredClone(u), id, name: `${u.name} copy`, createdAt: now };
}

// The Codex base URL: no trailing slashes, "/v1" appended unless it already ends so.
export function codexBaseUrl(url: string): string {
  const u = url.trim().replace(/\/+$/, "");
  return u.endsWith("/v1") ? u : `${u}/v1`;
}

const tomlString = (s: string) => JSON.stringify(s);

export function universalPreview(u: UniversalProvider) {
  const base = u.baseUrl.trim().replace(/\/+$/, "");
  const c = { ...UNIVERSAL_DEFAULT_MODELS.claude, ...stripEmpty(u.models.claude) };
  const x = { ...UNIVERSAL_DEFAULT_MODELS.codex, ...stripEmpty(u.models.codex) };
  const g = { ...UNIVERSAL_DEFAULT_MODELS.gemini, ...stripEmpty(u.models.gemini) };
  return {
    claude: {
      env: {
        ANTHROPIC_BASE_URL: base, ANTHROPIC_AUTH_TOKEN: u.apiKey, ANTHROPIC_MODEL: c.model,
        ANTHROPIC_DEFAULT_HAIKU_MODEL: c.haikuModel, ANTHROPIC_DEFAULT_SONNET_MODEL: c.sonnetModel, ANTHROPIC_DEFAULT_OPUS_MODEL: c.opusModel,
      },
    },
    codex: {
      auth: { OPENAI_API_KEY: u.apiKey },
      config: [
        `model_provider = "custom"`,
        `model = ${tomlString(x.model)}`,
        `model_reasoning_effort = ${tomlString(x.reasoningEffort)}`,
        "",
        "[model_providers.custom]",
        `name = "NewAPI"`,
        `base_url = ${tomlString(codexBaseUrl(u.baseUrl))}`,
        `wire_api = "responses"`,
        "requires_openai_auth = true",
        "",
      ].join("\n"),
    },
    gemini: { env: { GOOGLE_GEMINI_BASE_URL: base, GEMINI_API_KEY: u.apiKey, GEMINI_MODEL: g.model } },
  };
}

function stripEmpty<T extends Record<string, unknown>>(o: T | undefined): Partial<T> {
  const out: Partial<T> = {};
  for (const [k, v] of Object.entries(o ?? {})) if (typeof v === "string" && v.trim() !== "") (out as any)[k] = v.trim();
  return out;
}

export function canSaveUniversal(u: UniversalProvider): boolean {
  return u.name.trim() !== "" && u.baseUrl.trim() !== "" && u.apiKey.trim() !== "";
}
