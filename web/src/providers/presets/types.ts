// The preset record: a vendor's ready-made card for one tool. Every field but `name` is optional;
// vendor addresses are filled only where the vendor publishes them, so the form asks otherwise.

export type PresetCategory =
  | "official" | "cn_official" | "aggregator" | "third_party" | "cloud_provider" | "local" | "custom" | "omo" | "omo-slim";

export interface TemplateValue {
  label: string;
  placeholder?: string;
  defaultValue?: string;
  editorValue?: string;
}

export interface ProviderPreset {
  name: string;
  nameKey?: string;
  websiteUrl?: string;
  apiKeyUrl?: string;
  category?: PresetCategory;
  icon?: string;
  iconColor?: string;
  theme?: { icon?: "claude" | "codex" | "gemini" | "generic"; backgroundColor?: string; textColor?: string };
  isPartner?: boolean;
  primePartner?: boolean;
  partnerPromotionKey?: string;
  family?: string;
  planKey?: string;
  regionKey?: "cn" | "intl";
  endpointCandidates?: string[];
  isOfficial?: boolean;
  requiresOAuth?: boolean;
  providerType?: "github_copilot" | "codex_oauth" | "xai_oauth";
  hidden?: boolean;
  isCustomTemplate?: boolean;
  weight?: number;
  settingsConfig?: Record<string, any>;
  apiFormat?: "anthropic" | "openai_chat" | "openai_responses" | "gemini_native";
  apiKeyField?: "ANTHROPIC_AUTH_TOKEN" | "ANTHROPIC_API_KEY";
  modelsUrl?: string;
  templateValues?: Record<string, TemplateValue>;
  providerKey?: string;
  suggestedDefaults?: Record<string, unknown>;
  // Tool parts kept as they come.
  [extra: string]: unknown;
}

export interface Family {
  name: string;
  plans?: string[];
}

export const FAMILIES: Record<string, Family> = {
  astron: { name: "Astron" },
  "aws-bedrock": { name: "AWS Bedrock" },
  "baidu-qianfan": { name: "Baidu Qianfan" },
  compshare: { name: "Compshare" },
  kimi: { name: "Kimi", plans: ["payg", "coding"] },
  minimax: { name: "MiniMax" },
  opencode: { name: "OpenCode", plans: ["coding", "payg"] },
  qianwen: { name: "千问AI平台" },
  qwencloud: { name: "QwenCloud" },
  siliconflow: { name: "SiliconFlow" },
  soruxgpt: { name: "SoruxGPT", plans: ["payg", "codingPlan"] },
  stepfun: { name: "StepFun" },
  streamlake: { name: "StreamLake" },
  sudocode: { name: "SudoCode" },
  tencent: { name: "Tencent Cloud", plans: ["tokenPlan", "enterpriseLite", "enterprisePro"] },
  volcengine: { name: "Volcengine" },
  "xiaomi-mimo": { name: "Xiaomi MiMo" },
  zhipu: { name: "Zhipu GLM" },
};

export const REGIONS = ["cn", "intl"] as const;
