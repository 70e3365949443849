// The usage-query editor's rules: the credentials a card starts from, which templates it offers
// and preselects, the script templates, the timeout and interval fields, save validation and the
// texts of a test result.
import { CAPS, type AppId } from "../../app/tools";
import { decimal } from "../../lib/format";
import { maskSecret } from "../../deeplink/logic";
import type { Provider } from "../../lib/api/types";
import { codingPlanVendorOf, type CodingPlanVendorId } from "../codingPlans";
import { readEndpoint, readKey } from "../form/configFields";
import { isOfficialLike } from "../logic";
import { tomlTopString } from "../form/toolFields";
import type { Tier, UsageData } from "../quota";

export type { Tier, UsageData };

export const SCRIPT_TEMPLATES = ["custom", "general", "newapi", "sub2api"] as const;
export const BUILTIN_TEMPLATES = ["github_copilot", "token_plan", "balance", "official_subscription"] as const;
export type TemplateType = (typeof SCRIPT_TEMPLATES)[number] | (typeof BUILTIN_TEMPLATES)[number];
export const isScriptTemplate = (t: TemplateType) => (SCRIPT_TEMPLATES as readonly string[]).includes(t);

export interface UsageScript {
  enabled: boolean;
  language: "javascript";
  code: string;
  timeout: number;
  autoQueryInterval: number;
  templateType?: TemplateType;
  apiKey?: string;
  baseUrl?: string;
  accessToken?: string;
  userId?: string;
  codingPlanProvider?: string;
  accessKeyId?: string;
  secretAccessKey?: string;
  teamOrganizationId?: string;
  teamProjectId?: string;
}

export interface Draft {
  enabled: boolean;
  templateType: TemplateType;
  code: string;
  timeout: string;
  interval: string;
  apiKey: string;
  baseUrl: string;
  accessToken: string;
  userId: string;
  codingPlanProvider: string;
  accessKeyId: string;
  secretAccessKey: string;
  teamOrganizationId: string;
  teamProjectId: string;
}

const trimUrl = (u: string) => u.trim().replace(/\/+$/, "");
const str = (v: unknown) => (typeof v === "string" ? v : "");

// ---- starting credentials -----------------------------------------------------------------

const PI_FAMILY_FIRST_MODEL = (cfg: Record<string, any>, key: "baseUrl" | "apiKey") => {
  const models = Array.isArray(cfg.models) ? cfg.models : [];
  return str(models[0]?.[key]);
};

// The provider's own endpoint and key, trailing slashes removed from the endpoint.
export function startingCredentials(app: AppId, p: Provider): { apiKey: string; baseUrl: string } {
  const cfg = (p.settingsConfig ?? {}) as Record<string, any>;
  let apiKey = "", baseUrl = "";
  if (app === "claude" || app === "claude-desktop") {
    apiKey = ["ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "GOOGLE_API_KEY"].map((f) => readKey(app, cfg, f as never)).find((k) => k) ?? "";
    baseUrl = readEndpoint(app, cfg);
  } else if (app === "codex") {
    const toml = str(cfg.config);
    apiKey = readKey(app, cfg, "ANTHROPIC_API_KEY" as never) || tomlTopString(toml, "experimental_bearer_token") || (/^\s*api_key\s*=\s*"([^"]*)"/m.exec(toml)?.[1] ?? "");
    baseUrl = readEndpoint(app, cfg);
  } else if (app === "gemini" || app === "agy") {
    apiKey = str(cfg.env?.GEMINI_API_KEY) || str(cfg.env?.GOOGLE_API_KEY);
    baseUrl = str(cfg.env?.GOOGLE_GEMINI_BASE_URL);
  } else if (CAPS[app].piFamily) {
    apiKey = str(cfg.apiKey) || PI_FAMILY_FIRST_MODEL(cfg, "apiKey");
    baseUrl = PI_FAMILY_FIRST_MODEL(cfg, "baseUrl") || str(cfg.baseUrl);
  } else if (app === "workbuddy" || app === "codebuddy") {
    apiKey = str(cfg.apiKey) || (app === "workbuddy" ? PI_FAMILY_FIRST_MODEL(cfg, "apiKey") : "");
    baseUrl = trimUrl(str(cfg.url)).replace(/\/chat\/completions$/, "");
  } else {
    apiKey = readKey(app, cfg, "ANTHROPIC_API_KEY" as never);
    baseUrl = readEndpoint(app, cfg);
  }
  return { apiKey, baseUrl: trimUrl(baseUrl) };
}

// What a query uses: the editor's values when typed, else the provider's.
export function resolvedCredentials(d: Draft, start: { apiKey: string; baseUrl: string }) {
  return { apiKey: d.apiKey.trim() || start.apiKey, baseUrl: trimUrl(d.baseUrl) || start.baseUrl };
}

// ---- offered templates and preselection -----------------------------------------------------

const BALANCE_HOSTS: readonly [string, string][] = [
  ["deepseek.com", "deepseek"],
  ["stepfun.com", "stepfun"],
  ["siliconflow.cn", "siliconflow"],
  ["siliconflow.com", "siliconflow"],
  ["openrouter.ai", "openrouter"],
  ["novita.ai", "novita"],
  ["xiaomimimo.com", "mimo"],
];

export function balanceVendorOf(url: string): string | null {
  let host = "";
  try {
    host = new URL(url.includes("://") ? url : `https://${url}`).hostname.toLowerCase();
  } catch {
    return null;
  }
  return BALANCE_HOSTS.find(([h]) => host === h || host.endsWith(`.${h}`))?.[1] ?? null;
}

export interface EditorContext {
  // The managed or GitHub account bound to the card, if any.
  boundAccountId: string | null;
}

const providerType = (p: Provider) => (p.meta?.providerType ?? p.providerType) as string | undefined;

export function boundAccountOf(p: Provider): string | null {
  const id = p.meta?.authBinding?.accountId ?? p.meta?.githubAccountId;
  return typeof id === "string" && id ? id : null;
}

export function offeredTemplates(app: AppId, p: Provider): TemplateType[] {
  if ((app === "copilot" && !p.meta?.copilotEndpoint) || providerType(p) === "github_copilot") return ["github_copilot"];
  if (CAPS[app].officialSubscription && isOfficialLike(app, p)) return ["official_subscription"];
  return ["custom", "general", "newapi", "sub2api", "token_plan", "balance"];
}

export const EMPTY_DRAFT: Draft = {
  enabled: false, templateType: "general", code: "", timeout: "10", interval: "5",
  apiKey: "", baseUrl: "", accessToken: "", userId: "", codingPlanProvider: "",
  accessKeyId: "", secretAccessKey: "", teamOrganizationId: "", teamProjectId: "",
};

function fromStored(s: Partial<UsageScript>): Draft {
  return {
    enabled: s.enabled === true,
    templateType: (s.templateType as TemplateType) ?? "custom",
    code: str(s.code),
    timeout: String(s.timeout ?? 10),
    interval: String(s.autoQueryInterval ?? 5),
    apiKey: str(s.apiKey), baseUrl: str(s.baseUrl), accessToken: str(s.accessToken), userId: str(s.userId),
    codingPlanProvider: str(s.codingPlanProvider), accessKeyId: str(s.accessKeyId), secretAccessKey: str(s.secretAccessKey),
    teamOrganizationId: str(s.teamOrganizationId), teamProjectId: str(s.teamProjectId),
  };
}

// The editor's first state for a card.
export function initialDraft(app: AppId, p: Provider, words: TemplateWords): Draft {
  const stored = p.meta?.usage_script as Partial<UsageScript> | undefined;
  const offered = offeredTemplates(app, p);
  const bound = boundAccountOf(p);
  if (offered.length === 1) {
    const only = offered[0];
    if (stored && stored.templateType === only) return fromStored(stored);
    // A stored script of another kind gives way to the defaults.
    return { ...EMPTY_DRAFT, templateType: only, enabled: only === "github_copilot" ? !!bound : !!bound && ["codex", "claude", "grokbuild"].includes(app) };
  }
  if (stored && stored.templateType && offered.includes(stored.templateType as TemplateType)) {
    const d = fromStored(stored);
    if (d.templateType === "token_plan" && !d.codingPlanProvider) {
      d.codingPlanProvider = codingPlanVendorOf(startingCredentials(app, p).baseUrl) ?? "kimi";
    }
    return d;
  }
  if (stored && (str(stored.accessToken) || str(stored.userId))) return { ...fromStored(stored), templateType: "newapi", code: stored.code || scriptTemplate("newapi", words) };
  const base = stored ? fromStored(stored) : { ...EMPTY_DRAFT };
  const url = startingCredentials(app, p).baseUrl;
  const vendor = codingPlanVendorOf(url);
  if (vendor) return { ...base, templateType: "token_plan", code: "", codingPlanProvider: vendor };
  if (balanceVendorOf(url)) return { ...base, templateType: "balance", code: "" };
  return { ...base, templateType: "general", code: stored?.code || scriptTemplate("general", words) };
}

// Choosing a template: its code, and the credentials it does not use cleared.
export function chooseTemplate(d: Draft, type: TemplateType, words: TemplateWords): Draft {
  const next: Draft = { ...d, templateType: type, code: isScriptTemplate(type) ? scriptTemplate(type, words) : "" };
  const clearScript = { apiKey: "", baseUrl: "", accessToken: "", userId: "" };
  const clearPlan = { accessKeyId: "", secretAccessKey: "", teamOrganizationId: "", teamProjectId: "" };
  switch (type) {
    case "custom":
      return { ...next, ...clearScript, ...clearPlan };
    case "general":
    case "sub2api":
      return { ...next, accessToken: "", userId: "" };
    case "newapi":
      return { ...next, apiKey: "" };
    case "token_plan":
      return withPlanVendor({ ...next, codingPlanProvider: d.codingPlanProvider || "kimi" });
    default:
      return { ...next, ...clearScript, ...clearPlan };
  }
}

// Token Plan keeps only what its vendor uses.
export function withPlanVendor(d: Draft): Draft {
  const v = d.codingPlanProvider as CodingPlanVendorId;
  return {
    ...d,
    accessToken: "", userId: "",
    apiKey: v === "zenmux" ? d.apiKey : "", baseUrl: v === "zenmux" ? d.baseUrl : "",
    accessKeyId: v === "volcengine" ? d.accessKeyId : "", secretAccessKey: v === "volcengine" ? d.secretAccessKey : "",
    teamOrganizationId: v === "zhipu_team" ? d.teamOrganizationId : "", teamProjectId: v === "zhipu_team" ? d.teamProjectId : "",
  };
}

// ---- script templates ---------------------------------------------------------------------

export interface TemplateWords {
  defaultPlan: string;
  queryFailed: string;
}

const q = (s: string) => JSON.stringify(s);

export function scriptTemplate(type: TemplateType, w: TemplateWords): string {
  switch (type) {
    case "custom":
      return `({
  request: {
    url: "",
    method: "GET",
    headers: {}
  },
  extractor: function (response) {
    return {
      remaining: 0,
      unit: "USD"
    };
  }
})`;
    case "general":
      return `({
  request: {
    url: "{{baseUrl}}/user/balance",
    method: "GET",
    headers: {
      "Authorization": "Bearer {{apiKey}}",
      "User-Agent": "tallowby/1.0"
    }
  },
  extractor: function (response) {
    return {
      isValid: response.is_active !== undefined ? response.is_active : true,
      remaining: response.balance,
      unit: "USD"
    };
  }
})`;
    case "newapi":
      return `({
  request: {
    url: "{{baseUrl}}/api/user/self",
    method: "GET",
    headers: {
      "Content-Type": "application/json",
      "Authorization": "Bearer {{accessToken}}",
      "User-Agent": "tallowby/1.0",
      "New-Api-User": "{{userId}}"
    }
  },
  extractor: function (response) {
    if (response.success && response.data) {
      return {
        planName: response.data.group || ${q(w.defaultPlan)},
        remaining: response.data.quota / 500000,
        used: response.data.used_quota / 500000,
        total: (response.data.quota + response.data.used_quota) / 500000,
        unit: "USD"
      };
    }
    return {
      isValid: false,
      invalidMessage: response.message || ${q(w.queryFailed)}
    };
  }
})`;
    case "sub2api":
      return `({
  request: {
    url: "{{baseUrl}}".replace(/\\/+$/, "").replace(/\\/v1$/, "") + "/v1/usage",
    method: "GET",
    headers: {
      "Authorization": "Bearer {{apiKey}}",
      "User-Agent": "tallowby/1.0"
    }
  },
  extractor: function (response) {
    var quota = response.quota || {};
    var valid = response.isValid !== false && response.is_valid !== false;
    var result = {
      isValid: valid,
      unit: response.unit || quota.unit || "USD"
    };
    if (typeof response.planName === "string") result.planName = response.planName;
    if (typeof response.remaining === "number" && response.remaining >= 0) result.remaining = response.remaining;
    if (typeof quota.limit === "number" && quota.limit > 0) {
      result.used = quota.used;
      result.total = quota.limit;
    }
    if (!valid) result.invalidMessage = response.status !== undefined ? String(response.status) : ${q(w.queryFailed)};
    return result;
  }
})`;
    default:
      return "";
  }
}

// ---- timeout and interval -----------------------------------------------------------------

export interface FieldFix {
  value: number;
  notice?: { level: "warning" | "error" | "info"; key: string; values?: Record<string, unknown> };
}

// On leaving the timeout field.
export function fixTimeout(raw: string): FieldFix {
  const n = Number(raw.trim());
  if (raw.trim() === "" || !Number.isFinite(n)) return { value: 10 };
  if (n < 0) return { value: 10, notice: { level: "error", key: "usageScript.timeoutNegative" } };
  if (!Number.isInteger(n)) return { value: Math.floor(n), notice: { level: "warning", key: "usageScript.timeoutInteger" } };
  return { value: n };
}

// On leaving the interval field: 0..1440 minutes.
export function fixInterval(raw: string): FieldFix {
  const n = Number(raw.trim());
  if (raw.trim() === "" || !Number.isFinite(n)) return { value: 0 };
  if (n < 0) return { value: 0, notice: { level: "error", key: "usageScript.intervalNegative" } };
  let notice: FieldFix["notice"];
  let v = n;
  if (!Number.isInteger(n)) {
    v = Math.floor(n);
    notice = { level: "warning", key: "usageScript.intervalInteger" };
  }
  const clamped = Math.min(1440, Math.max(0, v));
  if (clamped !== v && clamped > 0) notice = { level: "info", key: "usageScript.intervalAdjusted", values: { value: clamped } };
  return { value: clamped, notice };
}

// ---- saving -------------------------------------------------------------------------------

export function saveProblem(d: Draft): string | null {
  if (!isScriptTemplate(d.templateType) || !d.enabled) return null;
  if (d.code.trim() === "") return "usageScript.scriptEmpty";
  if (!d.code.includes("return")) return "usageScript.mustHaveReturn";
  return null;
}

export function toStored(d: Draft): UsageScript {
  const out: UsageScript = {
    enabled: d.enabled,
    language: "javascript",
    code: isScriptTemplate(d.templateType) ? d.code : "",
    timeout: fixTimeout(d.timeout).value,
    autoQueryInterval: fixInterval(d.interval).value,
    templateType: d.templateType,
  };
  const keep = ["apiKey", "baseUrl", "accessToken", "userId", "codingPlanProvider", "accessKeyId", "secretAccessKey", "teamOrganizationId", "teamProjectId"] as const;
  for (const k of keep) {
    const v = k === "baseUrl" ? trimUrl(d[k]) : d[k].trim();
    if (v) out[k] = v;
  }
  if (d.templateType !== "token_plan") delete out.codingPlanProvider;
  return out;
}

// ---- test results -------------------------------------------------------------------------

type T = (key: string, values?: Record<string, unknown>) => string;

const num = (n: number) => decimal(n, Number.isInteger(n) ? 0 : 2);

export function resultLine(t: T, d: UsageData): string {
  const head = d.planName ? `[${d.planName}] ` : "";
  if (d.isValid === false) return `${head}${d.invalidMessage || t("usageScript.expired")}`;
  const parts: string[] = [];
  const unit = d.unit ? ` ${d.unit}` : "";
  if (typeof d.used === "number") {
    if (d.unit === "%" && d.total === 100) parts.push(`${t("usageScript.used")} ${num(d.used)}%`);
    else if (typeof d.total === "number" && d.total > 0) parts.push(`${t("usageScript.used")} ${num((d.used / d.total) * 100)}%`);
    else parts.push(`${t("usageScript.used")} ${num(d.used)}${unit}`);
  }
  if (typeof d.remaining === "number") parts.push(`${t("usageScript.remaining")} ${num(d.remaining)}${unit}`);
  if (d.extra) parts.push(d.extra);
  return `${head}${parts.join(" / ")}`;
}

export const tiersSummary = (tiers: Tier[]) => tiers.map((x) => `${x.name}: ${Math.round(x.utilization)}%`).join(",");

// Coding-plan tiers as the plans a card shows.
export const tiersAsPlans = (tiers: Tier[]): UsageData[] =>
  tiers.map((x) => ({ planName: x.name, unit: "%", used: x.utilization, remaining: 100 - x.utilization, total: 100 }));

// ---- supported variables ------------------------------------------------------------------

export const maskVariable = (value: string, shown: boolean) => (value === "" ? null : shown ? value : maskSecret(value));
