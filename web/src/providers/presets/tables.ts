// The preset tables per tool, in their stored order (the picker re-sorts them). Rows carry only
// what the vendors publish; an unknown endpoint stays empty so the form asks for it.
import { deriveFor, type DerivedTool, type PiModel, type PiPreset } from "./derive";
import { relaySites } from "./relay";
import { grokConfig } from "../form/configFields";
import type { PresetCategory, ProviderPreset } from "./types";

type Row = Omit<ProviderPreset, "name">;

// Facts shared by a vendor's rows across tools: web site, key page, category, family.
const VENDORS: Record<string, Row> = {
  Kimi: { websiteUrl: "https://platform.moonshot.cn", category: "cn_official", family: "kimi", planKey: "payg", regionKey: "cn" },
  "Kimi Global": { websiteUrl: "https://platform.moonshot.ai", category: "cn_official", family: "kimi", planKey: "payg", regionKey: "intl" },
  "Kimi For Coding": { category: "cn_official", family: "kimi", planKey: "coding", regionKey: "cn" },
  "Kimi For Coding Global": { category: "cn_official", family: "kimi", planKey: "coding", regionKey: "intl" },
  DeepSeek: { websiteUrl: "https://platform.deepseek.com", apiKeyUrl: "https://platform.deepseek.com/api_keys", category: "cn_official" },
  "Zhipu GLM": { websiteUrl: "https://open.bigmodel.cn", category: "cn_official", family: "zhipu", regionKey: "cn" },
  "Zhipu GLM en": { websiteUrl: "https://z.ai", category: "cn_official", family: "zhipu", regionKey: "intl" },
  MiniMax: { websiteUrl: "https://platform.minimaxi.com", category: "cn_official", family: "minimax", regionKey: "cn" },
  "MiniMax en": { websiteUrl: "https://www.minimax.io", category: "cn_official", family: "minimax", regionKey: "intl" },
  SiliconFlow: { websiteUrl: "https://siliconflow.cn", category: "aggregator", family: "siliconflow", regionKey: "cn" },
  "SiliconFlow en": { websiteUrl: "https://siliconflow.com", category: "aggregator", family: "siliconflow", regionKey: "intl" },
  "Volcengine Doubao": { websiteUrl: "https://www.volcengine.com", category: "cn_official", family: "volcengine" },
  "火山 Agent Plan": { category: "cn_official", family: "volcengine", planKey: "agentPlan", icon: "huoshan" },
  "火山 Coding Plan": { category: "cn_official", family: "volcengine", planKey: "codingPlan", icon: "huoshan" },
  "千问AI平台": { category: "cn_official", family: "qianwen", planKey: "payg" },
  "千问AI平台 Coding Plan": { category: "cn_official", family: "qianwen", planKey: "codingPlan" },
  "千问AI平台 Token Plan": { category: "cn_official", family: "qianwen", planKey: "tokenPlan" },
  QwenCloud: { category: "cn_official", family: "qwencloud", planKey: "payg" },
  "QwenCloud For Coding": { category: "cn_official", family: "qwencloud", planKey: "coding" },
  "QwenCloud Token Plan": { category: "cn_official", family: "qwencloud", planKey: "tokenPlan" },
  StepFun: { websiteUrl: "https://platform.stepfun.com", category: "cn_official", family: "stepfun", regionKey: "cn" },
  "StepFun en": { websiteUrl: "https://platform.stepfun.ai", category: "cn_official", family: "stepfun", regionKey: "intl" },
  StreamLake: { category: "cn_official", family: "streamlake", regionKey: "cn", icon: "streamlake" },
  "StreamLake en": { category: "cn_official", family: "streamlake", regionKey: "intl", icon: "streamlake" },
  "Tencent Token Plan": { category: "cn_official", family: "tencent", planKey: "tokenPlan", regionKey: "cn" },
  "Tencent Token Plan (Intl)": { category: "cn_official", family: "tencent", planKey: "tokenPlan", regionKey: "intl" },
  "Tencent Token Plan Enterprise Pro": { category: "cn_official", family: "tencent", planKey: "enterprisePro", regionKey: "cn" },
  "Tencent Token Plan Enterprise Pro (Intl)": { category: "cn_official", family: "tencent", planKey: "enterprisePro", regionKey: "intl" },
  "Tencent Token Plan Enterprise Lite": { category: "cn_official", family: "tencent", planKey: "enterpriseLite", regionKey: "cn" },
  "Tencent Token Plan Enterprise Lite (Intl)": { category: "cn_official", family: "tencent", planKey: "enterpriseLite", regionKey: "intl" },
  "Baidu Qianfan": { category: "cn_official", family: "baidu-qianfan", planKey: "payg" },
  "Baidu Qianfan Coding Plan": { category: "cn_official", family: "baidu-qianfan", planKey: "codingPlan" },
  "Baidu Qianfan Token Plan": { category: "cn_official", family: "baidu-qianfan", planKey: "tokenPlan" },
  "Astron MaaS": { category: "cn_official", family: "astron", planKey: "payg" },
  "Astron Coding Plan": { category: "cn_official", family: "astron", planKey: "codingPlan" },
  "Xiaomi MiMo": { category: "cn_official", family: "xiaomi-mimo", planKey: "payg" },
  "Xiaomi MiMo Token Plan (China)": { category: "cn_official", family: "xiaomi-mimo", planKey: "tokenPlan", regionKey: "cn" },
  Compshare: { category: "aggregator", family: "compshare", planKey: "payg" },
  "Compshare Coding Plan": { category: "aggregator", family: "compshare", planKey: "codingPlan" },
  SoruxGPT: { category: "third_party", family: "soruxgpt", planKey: "payg", icon: "soruxgpt" },
  "SoruxGPT Coding Plan": { category: "third_party", family: "soruxgpt", planKey: "codingPlan", icon: "soruxgpt" },
  "SudoCode (first site)": { category: "third_party", family: "sudocode", icon: "sudocode" },
  "SudoCode (second site)": { category: "third_party", family: "sudocode", icon: "sudocode-us" },
  "OpenCode Go": { category: "aggregator", family: "opencode", planKey: "coding" },
  "OpenCode Zen": { category: "aggregator", family: "opencode", planKey: "payg" },
  "AWS Bedrock (AKSK)": { category: "cloud_provider", family: "aws-bedrock", planKey: "aksk" },
  "AWS Bedrock (API Key)": { category: "cloud_provider", family: "aws-bedrock", planKey: "apiKey" },
  "AWS Bedrock": { category: "cloud_provider" },
  "Microsoft Foundry": { category: "cloud_provider" },
  "Azure OpenAI": { category: "cloud_provider" },
  "Cloudflare AI Gateway": { category: "cloud_provider" },
  "Vercel AI Gateway": { category: "aggregator" },
  OpenRouter: { websiteUrl: "https://openrouter.ai", apiKeyUrl: "https://openrouter.ai/keys", category: "aggregator" },
  AiHubMix: { category: "aggregator" },
  CherryIN: { category: "aggregator", icon: "cherryin" },
  TheRouter: { category: "aggregator" },
  Groq: { websiteUrl: "https://groq.com", category: "cloud_provider" },
  "Mistral AI": { websiteUrl: "https://mistral.ai", category: "cn_official" },
  "Fireworks AI": { websiteUrl: "https://fireworks.ai", category: "cloud_provider" },
  DeepInfra: { websiteUrl: "https://deepinfra.com", category: "cloud_provider" },
  "Together AI": { websiteUrl: "https://www.together.ai", category: "cloud_provider" },
  Nvidia: { websiteUrl: "https://build.nvidia.com", category: "cloud_provider" },
  "Hugging Face": { websiteUrl: "https://huggingface.co", category: "cloud_provider" },
  "OpenAI API": { websiteUrl: "https://platform.openai.com", apiKeyUrl: "https://platform.openai.com/api-keys", category: "cn_official" },
  Gemini: { websiteUrl: "https://ai.google.dev", category: "cn_official" },
  "Gemini Native": { websiteUrl: "https://ai.google.dev", category: "cn_official" },
  "xAI (Grok)": { websiteUrl: "https://x.ai", category: "cn_official" },
  Ollama: { websiteUrl: "https://ollama.com", category: "local" },
  "Ollama Cloud": { websiteUrl: "https://ollama.com", category: "cloud_provider" },
  "LM Studio": { websiteUrl: "https://lmstudio.ai", category: "local" },
  "llama.cpp": { websiteUrl: "https://github.com/ggml-org/llama.cpp", category: "local" },
  vLLM: { websiteUrl: "https://docs.vllm.ai", category: "local" },
  FastAIToken: { category: "third_party", icon: "fastaitoken", weight: 100 },
  "88API": { icon: "88api" }, ClaudeAPI: { icon: "claudeapi" }, A6API: { icon: "a6api" }, AllTokens: { icon: "alltokens" },
  "AllTokens SI": { icon: "alltokens-si" }, APINebula: { icon: "apinebula" }, AtlasCloud: { icon: "atlascloud" },
  BaiLing: { icon: "bailing", category: "cn_official" }, BytePlus: { icon: "byteplus", category: "cn_official" }, CCSub: { icon: "ccsub" },
  ClaudeCN: { icon: "claudecn" }, DMXAPI: { icon: "dmxapi" }, "E-FlowCode": { icon: "eflowcode" }, FennoAI: { icon: "fenno" },
  "FluxA Token Plan": { icon: "fluxa" }, "GrooRoute Pro": { icon: "grooroute" }, IKunCode: { icon: "ikuncode" },
  Modelflare: { icon: "modelflare" }, OspreyAI: { icon: "ospreyai" }, PatewayAI: { icon: "pateway" }, Qiniu: { icon: "qiniu" },
  RelaxyCode: { icon: "relaxcode" }, RunAPI: { icon: "runapi" }, RunToken: { icon: "runtoken" }, Shengsuanyun: { icon: "shengsuanyun" },
  Soshow: { icon: "soshow" }, StringAI: { icon: "stringai" }, TokenFlux: { icon: "tokenflux" }, "Tu-zi": { icon: "tuzi" },
  XingChenAGI: { icon: "xingchenagi", category: "cn_official" }, XycAi: { icon: "xycai" }, Longcat: { category: "cn_official" },
  ModelScope: { websiteUrl: "https://modelscope.cn", category: "aggregator" }, "Tencent Hunyuan": { category: "cn_official" },
  "Meta Model API": { category: "cn_official" }, "Nebius Token Factory": { category: "cloud_provider" },
  SambaNova: { websiteUrl: "https://sambanova.ai", category: "cloud_provider" }, DigitalOcean: { category: "cloud_provider" },
  Baseten: { category: "cloud_provider" }, "Novita AI": { category: "cloud_provider" }, "Nous Research": { category: "cn_official" },
};

// Anthropic-format endpoints vendors publish for Claude Code.
const CLAUDE_ENDPOINTS: Record<string, string> = {
  DeepSeek: "https://api.deepseek.com/anthropic",
  Kimi: "https://api.moonshot.cn/anthropic",
  "Kimi Global": "https://api.moonshot.ai/anthropic",
  "Zhipu GLM": "https://open.bigmodel.cn/api/anthropic",
  "Zhipu GLM en": "https://api.z.ai/api/anthropic",
  MiniMax: "https://api.minimaxi.com/anthropic",
  "MiniMax en": "https://api.minimax.io/anthropic",
  OpenRouter: "https://openrouter.ai/api",
  Ollama: "http://localhost:11434",
  "Xiaomi MiMo": "https://api.xiaomimimo.com/anthropic",
  "千问AI平台": "https://dashscope.aliyuncs.com/apps/anthropic",
};
// OpenAI-compatible endpoints, used by rows that need routing.
const OPENAI_ENDPOINTS: Record<string, string> = {
  "OpenAI API": "https://api.openai.com/v1",
  Groq: "https://api.groq.com/openai/v1",
  "Mistral AI": "https://api.mistral.ai/v1",
  "Fireworks AI": "https://api.fireworks.ai/inference/v1",
  DeepInfra: "https://api.deepinfra.com/v1/openai",
  Nvidia: "https://integrate.api.nvidia.com/v1",
  "xAI (Grok)": "https://api.x.ai/v1",
  DeepSeek: "https://api.deepseek.com/v1",
  OpenRouter: "https://openrouter.ai/api/v1",
  "LM Studio": "http://localhost:1234/v1",
  "llama.cpp": "http://localhost:8080/v1",
  vLLM: "http://localhost:8000/v1",
  Ollama: "http://localhost:11434/v1",
  Kimi: "https://api.moonshot.cn/v1",
  "Kimi Global": "https://api.moonshot.ai/v1",
  "Zhipu GLM": "https://open.bigmodel.cn/api/paas/v4",
  "Zhipu GLM en": "https://api.z.ai/api/paas/v4",
  "千问AI平台": "https://dashscope.aliyuncs.com/compatible-mode/v1",
  QwenCloud: "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
  SiliconFlow: "https://api.siliconflow.cn/v1",
  "SiliconFlow en": "https://api.siliconflow.com/v1",
  "Together AI": "https://api.together.xyz/v1",
  ModelScope: "https://api-inference.modelscope.cn/v1",
  "Volcengine Doubao": "https://ark.cn-beijing.volces.com/api/v3",
  Gemini: "https://generativelanguage.googleapis.com/v1beta/openai",
  "Baidu Qianfan": "https://qianfan.baidubce.com/v2",
  "StepFun API": "https://api.stepfun.com/v1",
  "StepFun API en": "https://api.stepfun.ai/v1",
};
const CHAT_FORMAT = new Set(["Gemini", "Baidu Qianfan", "StepFun API", "StepFun API en", "OpenAI API", "Groq", "Mistral AI", "Fireworks AI", "DeepInfra", "Nvidia", "LM Studio", "llama.cpp", "vLLM", "Together AI", "Hugging Face", "SambaNova"]);

const CLAUDE_NAMES = `TokenPlus|Claude Official|Kimi|Kimi Global|Kimi For Coding|Kimi For Coding Global|PackyCode|APINebula|AICodeMirror|PatewayAI|Modelflare|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|TokenFactory|FluxA Token Plan|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|SubRouter|OspreyAI|Shengsuanyun|88API|Domain-named Key Relay|9527CODE|ClaudeAPI|Code0|TeamoRouter|PPIO|ClaudeCN|火山 Agent Plan|火山 Coding Plan|BytePlus|Volcengine Doubao|SiliconFlow|SiliconFlow en|A6API|Compshare|Compshare Coding Plan|CCSub|SSSAiCode|SoleAPI|Micu|RightCode|Cubence|CrazyRouter|DMXAPI|XycAi|AllTokens|AllTokens SI|APIONE|FastAIToken|Tu-zi|Amux|AtlasCloud|Soshow|Gemini Native|DeepSeek|OpenCode Go|OpenCode Zen|Tencent Token Plan|Tencent Token Plan (Intl)|Tencent Token Plan Enterprise Pro|Tencent Token Plan Enterprise Pro (Intl)|Tencent Token Plan Enterprise Lite|Tencent Token Plan Enterprise Lite (Intl)|Zhipu GLM|Zhipu GLM en|Baidu Qianfan Coding Plan|Baidu Qianfan Token Plan|Astron MaaS|Astron Coding Plan|千问AI平台|千问AI平台 Coding Plan|千问AI平台 Token Plan|QwenCloud|QwenCloud For Coding|QwenCloud Token Plan|StepFun|StepFun en|ModelScope|StreamLake|StreamLake en|Longcat|XingChenAGI|MiniMax|MiniMax en|BaiLing|AiHubMix|CherryIN|RelaxyCode|E-FlowCode|OpenRouter|TheRouter|Baseten|Novita AI|Ollama Cloud|Ollama|LM Studio|llama.cpp|vLLM|Meta Model API|DeepInfra|Vercel AI Gateway|Nebius Token Factory|ClinePass|Groq|SambaNova|DigitalOcean|Hugging Face|Microsoft Foundry|Fireworks AI|Mistral AI|Cloudflare AI Gateway|GitHub Copilot|Codex|xAI (Grok)|OpenAI API|Nvidia|PIPELLM|Xiaomi MiMo|Xiaomi MiMo Token Plan (China)|AWS Bedrock (AKSK)|AWS Bedrock (API Key)|JieKou AI|AICodeWith|Command Code|模力方舟|SoruxGPT|SoruxGPT Coding Plan|IKunCode|RunToken|BotCF|YYLX|TokenFlux|NekoCode|AIComing|Genesis`;

const CODEX_NAMES = `OpenAI Official|GitHub Copilot|Kimi|Kimi Global|Kimi For Coding|Kimi For Coding Global|PackyCode|APINebula|AICodeMirror|PatewayAI|Modelflare|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|TokenFactory|FluxA Token Plan|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|SubRouter|OspreyAI|Shengsuanyun|88API|Domain-named Key Relay|9527CODE|Code0|TeamoRouter|PPIO|ClaudeCN|火山 Agent Plan|火山 Coding Plan|BytePlus|Volcengine Doubao|SiliconFlow|SiliconFlow en|A6API|Compshare|Compshare Coding Plan|CCSub|SSSAiCode|SoleAPI|Micu|RightCode|Cubence|CrazyRouter|DMXAPI|XycAi|AllTokens|AllTokens SI|APIONE|FastAIToken|Tu-zi|Amux|AtlasCloud|Soshow|Azure OpenAI|OpenAI API|Gemini|DeepSeek|Zhipu GLM|Zhipu GLM en|Baidu Qianfan|Baidu Qianfan Coding Plan|Baidu Qianfan Token Plan|千问AI平台|千问AI平台 Token Plan|QwenCloud|QwenCloud For Coding|QwenCloud Token Plan|Tencent Hunyuan|Tencent Token Plan|Tencent Token Plan (Intl)|Tencent Token Plan Enterprise Pro|Tencent Token Plan Enterprise Pro (Intl)|Tencent Token Plan Enterprise Lite|Tencent Token Plan Enterprise Lite (Intl)|StepFun API|StepFun API en|StepFun|StepFun en|ModelScope|StreamLake|StreamLake en|Longcat|XingChenAGI|MiniMax|MiniMax en|Astron Coding Plan|BaiLing|Xiaomi MiMo|Xiaomi MiMo Token Plan (China)|Baseten|Novita AI|xAI (Grok)|xAI (Grok) OAuth|Nvidia|Ollama Cloud|Ollama|LM Studio|llama.cpp|vLLM|Meta Model API|DeepInfra|Vercel AI Gateway|Nebius Token Factory|ClinePass|Groq|SambaNova|DigitalOcean|Hugging Face|Fireworks AI|Mistral AI|Cloudflare AI Gateway|OpenCode Go|OpenCode Zen|AiHubMix|Genesis|CherryIN|RelaxyCode|E-FlowCode|PIPELLM|OpenRouter|TheRouter|JieKou AI|AICodeWith|Command Code|模力方舟|SoruxGPT|SoruxGPT Coding Plan|IKunCode|RunToken|BotCF|YYLX|TokenFlux|NekoCode|AIComing|TokenPlus`;

const GEMINI_NAMES = `Google Official|PackyCode|APINebula|AICodeMirror|PatewayAI|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|Shengsuanyun|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|SubRouter|OspreyAI|88API|Domain-named Key Relay|9527CODE|TeamoRouter|Code0|A6API|Compshare|CCSub|SSSAiCode|SoleAPI|Micu|Cubence|CrazyRouter|DMXAPI|XycAi|Modelflare|AllTokens|AllTokens SI|APIONE|FastAIToken|Tu-zi|E-FlowCode|CherryIN|OpenRouter|TheRouter|AICodeWith|SoruxGPT|IKunCode|RunToken|YYLX|TokenFlux|AIComing`;

function vendor(name: string, category: PresetCategory = "third_party"): ProviderPreset {
  return { name, category, ...VENDORS[name] };
}

function claudeRow(name: string): ProviderPreset {
  if (name === "Claude Official")
    return { name, category: "official", isOfficial: true, websiteUrl: "https://www.anthropic.com/claude-code", settingsConfig: { env: {} }, theme: { icon: "claude" } };
  if (name === "GitHub Copilot")
    return { name, category: "official", requiresOAuth: true, providerType: "github_copilot", apiFormat: "openai_chat", settingsConfig: { env: {} } };
  if (name === "Codex")
    return { name, category: "official", requiresOAuth: true, providerType: "codex_oauth", apiFormat: "openai_responses", settingsConfig: { env: {} } };
  if (name === "xAI (Grok)")
    return { ...vendor(name), category: "official", requiresOAuth: true, providerType: "xai_oauth", apiFormat: "openai_responses", settingsConfig: { env: {} } };
  const p = vendor(name);
  let url = CLAUDE_ENDPOINTS[name] ?? "";
  if (name === "Gemini Native") {
    p.apiFormat = "gemini_native";
    url = "https://generativelanguage.googleapis.com";
  } else if (!url && OPENAI_ENDPOINTS[name] && CHAT_FORMAT.has(name)) {
    p.apiFormat = "openai_chat";
    url = OPENAI_ENDPOINTS[name];
  } else if (CHAT_FORMAT.has(name)) {
    p.apiFormat = "openai_chat";
  }
  p.settingsConfig = { env: { ANTHROPIC_BASE_URL: url, ANTHROPIC_AUTH_TOKEN: "" } };
  return p;
}

function codexConfig(url: string, wire = "responses"): string {
  return [
    `model_provider = "custom"`,
    `model = ""`,
    "",
    "[model_providers.custom]",
    `name = "custom"`,
    `base_url = ${JSON.stringify(url)}`,
    `wire_api = ${JSON.stringify(wire)}`,
    "requires_openai_auth = true",
    "",
  ].join("\n");
}

function codexRow(name: string): ProviderPreset {
  if (name === "OpenAI Official")
    return { name, category: "official", isOfficial: true, providerType: "codex_oauth", websiteUrl: "https://chatgpt.com/codex", settingsConfig: { auth: {}, config: "" }, theme: { icon: "codex" } };
  if (name === "GitHub Copilot")
    return { name, category: "official", requiresOAuth: true, providerType: "github_copilot", settingsConfig: { auth: {}, config: "" } };
  if (name === "xAI (Grok) OAuth")
    return { ...vendor("xAI (Grok)"), name, category: "official", requiresOAuth: true, providerType: "xai_oauth", settingsConfig: { auth: {}, config: "" } };
  const p = vendor(name);
  const url = OPENAI_ENDPOINTS[name] ?? "";
  if (["Mistral AI", "FluxA Token Plan", "PPIO"].includes(name)) p.apiFormat = "openai_chat";
  // OpenAI's own API answers Responses natively; the other Chat-only vendors need conversion.
  else if (CHAT_FORMAT.has(name) && name !== "OpenAI API") p.apiFormat = "openai_chat";
  p.settingsConfig = { auth: { OPENAI_API_KEY: "" }, config: codexConfig(url) };
  return p;
}

function geminiRow(name: string): ProviderPreset {
  if (name === "Google Official")
    return { name, category: "official", isOfficial: true, websiteUrl: "https://ai.google.dev", settingsConfig: { env: {}, config: {} }, theme: { icon: "gemini" } };
  return { ...vendor(name), settingsConfig: { env: { GOOGLE_GEMINI_BASE_URL: "", GEMINI_API_KEY: "" }, config: {} } };
}

function relayRows(app: "claude" | "codex"): ProviderPreset[] {
  return relaySites().map((s) => {
    const base: ProviderPreset = { name: `Quillmark ${s.label}`, category: "third_party", websiteUrl: s.webOrigin, relaySite: s.id, isPartner: true };
    if (app === "claude")
      return {
        ...base, apiFormat: "anthropic", apiKeyField: "ANTHROPIC_AUTH_TOKEN",
        settingsConfig: { env: { ANTHROPIC_BASE_URL: s.apiOrigin, ANTHROPIC_AUTH_TOKEN: "" } },
      };
    return {
      ...base, apiFormat: "openai_responses",
      settingsConfig: {
        auth: { OPENAI_API_KEY: "" },
        config: [
          `model_provider = "custom"`, `model_reasoning_effort = "high"`, "", "[model_providers.custom]", `name = "custom"`,
          `base_url = ${JSON.stringify(`${s.apiOrigin.replace(/\/+$/, "")}/v1`)}`, `wire_api = "responses"`,
          "requires_openai_auth = true", "supports_websockets = false", "",
        ].join("\n"),
      },
    };
  });
}

const split = (s: string) => s.split("|");

// ---- Claude Desktop ----------------------------------------------------------------------------

const DESKTOP_NAMES = `TokenPlus|Claude Desktop Official|Kimi|Kimi Global|Kimi For Coding|Kimi For Coding Global|PackyCode|APINebula|AICodeMirror|PatewayAI|Modelflare|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|TokenFactory|FluxA Token Plan|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|SubRouter|OspreyAI|Shengsuanyun|88API|Domain-named Key Relay|9527CODE|ClaudeAPI|Code0|TeamoRouter|PPIO|ClaudeCN|火山 Agent Plan|火山 Coding Plan|BytePlus|Volcengine Doubao|SiliconFlow|SiliconFlow en|A6API|Compshare|Compshare Coding Plan|CCSub|SSSAiCode|SoleAPI|Micu|RightCode|Cubence|CrazyRouter|DMXAPI|XycAi|AllTokens|AllTokens SI|APIONE|FastAIToken|Tu-zi|Amux|AtlasCloud|Soshow|Gemini Native|GitHub Copilot|Codex|xAI (Grok)|OpenAI API|DeepSeek|OpenCode Go|Tencent Token Plan|Tencent Token Plan (Intl)|Tencent Token Plan Enterprise Pro|Tencent Token Plan Enterprise Pro (Intl)|Tencent Token Plan Enterprise Lite|Tencent Token Plan Enterprise Lite (Intl)|Zhipu GLM|Zhipu GLM en|Baidu Qianfan Coding Plan|Baidu Qianfan Token Plan|千问AI平台|千问AI平台 Coding Plan|千问AI平台 Token Plan|QwenCloud|QwenCloud For Coding|QwenCloud Token Plan|StepFun|StepFun en|ModelScope|Longcat|XingChenAGI|MiniMax|MiniMax en|BaiLing|AiHubMix|CherryIN|RelaxyCode|E-FlowCode|OpenRouter|TheRouter|Baseten|Novita AI|Ollama Cloud|Ollama|LM Studio|llama.cpp|vLLM|Meta Model API|DeepInfra|Vercel AI Gateway|Nebius Token Factory|ClinePass|Groq|SambaNova|DigitalOcean|Hugging Face|Microsoft Foundry|Fireworks AI|Mistral AI|Cloudflare AI Gateway|Nvidia|PIPELLM|Xiaomi MiMo|Xiaomi MiMo Token Plan (China)|JieKou AI|AICodeWith|Command Code|SoruxGPT|IKunCode|RunToken|BotCF|YYLX|TokenFlux|NekoCode|AIComing`;

// Claude Desktop takes the Claude rows; a row whose format needs routing starts in mapping mode.
function desktopRow(name: string): ProviderPreset {
  if (name === "Claude Desktop Official")
    return { name, category: "official", isOfficial: true, settingsConfig: { env: {} }, theme: { icon: "claude" } };
  const p = claudeRow(name);
  if (p.apiFormat && p.apiFormat !== "anthropic") p.mode = "proxy";
  else if (!p.providerType) p.mode = "direct";
  return p;
}

// ---- provider keys -----------------------------------------------------------------------------

const KEY_WORDS: [RegExp, string][] = [[/火山/g, "huoshan "], [/千问/g, "qianwen "], [/模力方舟/g, "molifangzhou"]];

// A lower-case, hyphenated key made from a preset's name ("Zhipu GLM en" → "zhipu-glm-en").
export function keyOfName(name: string): string {
  let s = name;
  for (const [re, word] of KEY_WORDS) s = s.replace(re, word);
  return s.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
}

// Where a vendor's OpenAI-compatible or Anthropic address is known, the row's API follows it.
function apiOf(name: string): { api: string; baseUrl: string } {
  if (name === "AWS Bedrock") return { api: "bedrock-converse-stream", baseUrl: "" };
  if (OPENAI_ENDPOINTS[name]) return { api: "openai-completions", baseUrl: OPENAI_ENDPOINTS[name] };
  if (CLAUDE_ENDPOINTS[name]) return { api: "anthropic-messages", baseUrl: CLAUDE_ENDPOINTS[name] };
  return { api: "openai-completions", baseUrl: "" };
}

// ---- OpenCode, OpenClaw, Hermes -----------------------------------------------------------------

const OPENCODE_NAMES = `TokenPlus|Kimi|Kimi Global|Kimi For Coding|Kimi For Coding Global|PackyCode|APINebula|AICodeMirror|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|TokenFactory|FluxA Token Plan|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|SubRouter|OspreyAI|Shengsuanyun|88API|Domain-named Key Relay|9527CODE|Code0|TeamoRouter|TeamoRouter Claude|PPIO|ClaudeCN|火山 Agent Plan|火山 Coding Plan|BytePlus|Volcengine Doubao|A6API|CCSub|SSSAiCode|SoleAPI|Micu|OpenAI API|RightCode|Cubence|CrazyRouter|DMXAPI|XycAi|Modelflare|AllTokens|AllTokens SI|APIONE|FastAIToken|Tu-zi|Amux|AtlasCloud|Soshow|DeepSeek|Zhipu GLM|Zhipu GLM en|Tencent Token Plan|Tencent Token Plan (Intl)|Tencent Token Plan Enterprise Pro|Tencent Token Plan Enterprise Pro (Intl)|Tencent Token Plan Enterprise Lite|Tencent Token Plan Enterprise Lite (Intl)|Baidu Qianfan Token Plan|千问AI平台|千问AI平台 Token Plan|QwenCloud|QwenCloud For Coding|QwenCloud Token Plan|StepFun|StepFun en|StepFun Step Plan|ModelScope|StreamLake|StreamLake en|Longcat|XingChenAGI|MiniMax|MiniMax en|BaiLing|Xiaomi MiMo|Xiaomi MiMo Token Plan (China)|OpenCode Go|SiliconFlow|SiliconFlow en|AiHubMix|CherryIN|OpenRouter|TheRouter|Novita AI|ClinePass|Nvidia|PIPELLM|E-FlowCode|AWS Bedrock|Ollama|llama.cpp|vLLM|Oh My OpenCode|Oh My OpenCode Slim|JieKou AI|AICodeWith|模力方舟|SoruxGPT|IKunCode|RunToken|BotCF|YYLX|TokenFlux|NekoCode|AIComing`;

const OPENCLAW_NAMES = `TokenPlus|Kimi|Kimi Global|Kimi For Coding|Kimi For Coding Global|PackyCode|APINebula|AICodeMirror|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|TokenFactory|FluxA Token Plan|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|OpenAI API|SubRouter|OspreyAI|Shengsuanyun|88API|Domain-named Key Relay|9527CODE|Code0|TeamoRouter|TeamoRouter Claude|PPIO|ClaudeCN|火山 Agent Plan|火山 Coding Plan|BytePlus|Volcengine Doubao|SiliconFlow|SiliconFlow en|A6API|Compshare|Compshare Coding Plan|CCSub|SSSAiCode|SoleAPI|Micu|RightCode|Cubence|CrazyRouter|DMXAPI|XycAi|Modelflare|AllTokens|AllTokens SI|APIONE|FastAIToken|Tu-zi|Amux|AtlasCloud|Soshow|DeepSeek|Zhipu GLM|Zhipu GLM en|Tencent Token Plan|Tencent Token Plan (Intl)|Tencent Token Plan Enterprise Pro|Tencent Token Plan Enterprise Pro (Intl)|Tencent Token Plan Enterprise Lite|Tencent Token Plan Enterprise Lite (Intl)|Baidu Qianfan Token Plan|千问AI平台|千问AI平台 Token Plan|QwenCloud|QwenCloud For Coding|QwenCloud Token Plan|StepFun|StepFun en|MiniMax|MiniMax en|StreamLake|StreamLake en|Longcat|XingChenAGI|BaiLing|Xiaomi MiMo|Xiaomi MiMo Token Plan (China)|AiHubMix|CherryIN|OpenRouter|TheRouter|ModelScope|Baseten|Novita AI|Nvidia|Ollama Cloud|LM Studio|llama.cpp|vLLM|Meta Model API|DeepInfra|Vercel AI Gateway|Nebius Token Factory|ClinePass|Groq|SambaNova|DigitalOcean|Hugging Face|Microsoft Foundry|Fireworks AI|Mistral AI|Cloudflare AI Gateway|PIPELLM|E-FlowCode|AWS Bedrock|JieKou AI|AICodeWith|模力方舟|SoruxGPT|IKunCode|RunToken|BotCF|YYLX|TokenFlux|NekoCode|AIComing`;

const HERMES_NAMES = `TokenPlus|Kimi|Kimi Global|Kimi For Coding|Kimi For Coding Global|PackyCode|APINebula|AICodeMirror|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|TokenFactory|FluxA Token Plan|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|SubRouter|OspreyAI|Shengsuanyun|88API|Domain-named Key Relay|9527CODE|Code0|TeamoRouter|TeamoRouter Claude|PPIO|ClaudeCN|火山 Agent Plan|火山 Coding Plan|BytePlus|Volcengine Doubao|SiliconFlow|SiliconFlow en|A6API|Compshare|Compshare Coding Plan|CCSub|SSSAiCode|SoleAPI|Micu|RightCode|Cubence|CrazyRouter|DMXAPI|XycAi|Modelflare|AllTokens|AllTokens SI|APIONE|FastAIToken|Tu-zi|Amux|AtlasCloud|Soshow|OpenRouter|DeepSeek|Together AI|Nous Research|Zhipu GLM|Zhipu GLM en|Tencent Token Plan|Tencent Token Plan (Intl)|Tencent Token Plan Enterprise Pro|Tencent Token Plan Enterprise Pro (Intl)|Tencent Token Plan Enterprise Lite|Tencent Token Plan Enterprise Lite (Intl)|Baidu Qianfan Token Plan|千问AI平台|千问AI平台 Coding Plan|千问AI平台 Token Plan|QwenCloud|QwenCloud For Coding|QwenCloud Token Plan|StepFun|ModelScope|StreamLake|StreamLake en|Longcat|XingChenAGI|MiniMax|MiniMax en|BaiLing|AiHubMix|CherryIN|E-FlowCode|TheRouter|Baseten|Novita AI|Nvidia|Ollama Cloud|Ollama|LM Studio|llama.cpp|vLLM|Meta Model API|DeepInfra|Vercel AI Gateway|Nebius Token Factory|ClinePass|Groq|SambaNova|DigitalOcean|Hugging Face|Fireworks AI|Mistral AI|Cloudflare AI Gateway|PIPELLM|Xiaomi MiMo|Xiaomi MiMo Token Plan (China)|JieKou AI|AICodeWith|SoruxGPT|IKunCode|RunToken|BotCF|YYLX|TokenFlux|NekoCode|AIComing`;

function opencodeRow(name: string): ProviderPreset {
  if (name === "Oh My OpenCode" || name === "Oh My OpenCode Slim")
    return { name, category: name.endsWith("Slim") ? "omo-slim" : "omo", settingsConfig: { agents: {}, categories: {}, otherFields: {} } };
  const { api, baseUrl } = apiOf(name);
  const npm = api === "anthropic-messages" ? "@ai-sdk/anthropic" : "@ai-sdk/openai-compatible";
  return {
    ...vendor(name), providerKey: keyOfName(name),
    settingsConfig: { npm, name, options: { baseURL: api === "anthropic-messages" && baseUrl ? `${baseUrl}/v1` : baseUrl, apiKey: "" }, models: {} },
  };
}

function openclawRow(name: string): ProviderPreset {
  const { api, baseUrl } = apiOf(name);
  return { ...vendor(name), providerKey: keyOfName(name), settingsConfig: { baseUrl, apiKey: "", api, models: [] } };
}

const HERMES_MODES: Record<string, string> = {
  "openai-completions": "chat_completions", "anthropic-messages": "anthropic_messages", "bedrock-converse-stream": "bedrock_converse",
};
function hermesRow(name: string): ProviderPreset {
  const { api, baseUrl } = apiOf(name);
  return {
    ...vendor(name), providerKey: `tallowby-${keyOfName(name)}`,
    settingsConfig: { name, base_url: baseUrl, api_key: "", api_mode: HERMES_MODES[api] ?? "chat_completions", models: [] },
  };
}

// ---- Grok Build ----------------------------------------------------------------------------------

const GROK_NAMES = `PackyCode|APINebula|AICodeMirror|PatewayAI|Modelflare|Domain-named Aggregator|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|Shengsuanyun|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|SubRouter|88API|Domain-named Key Relay|9527CODE|Code0|TeamoRouter|ClaudeCN|A6API|Compshare|Compshare Coding Plan|CCSub|SSSAiCode|SoleAPI|Micu|RightCode|Cubence|CrazyRouter|DMXAPI|AllTokens|AllTokens SI|Tu-zi|xAI (Grok)|Amux|AiHubMix|CherryIN|RelaxyCode|E-FlowCode|PIPELLM|OpenRouter|TheRouter|SoruxGPT|IKunCode|RunToken|BotCF|YYLX|TokenFlux|AIComing`;

function grokRow(name: string): ProviderPreset {
  return { ...vendor(name), settingsConfig: { config: grokConfig(OPENAI_ENDPOINTS[name] ?? "") } };
}

// ---- ZCode and CodeBuddy -------------------------------------------------------------------------

// ZCode's own templates and the addresses it knows them by.
const ZCODE_ROWS: [string, string, string, string][] = [
  ["Zhipu International API Key", "zai-api", "anthropic", "https://api.z.ai/api/anthropic"],
  ["BigModel API Key", "bigmodel-api", "anthropic", "https://open.bigmodel.cn/api/anthropic"],
  ["Moonshot Kimi", "moonshot-kimi", "anthropic", "https://api.moonshot.cn/anthropic"],
  ["DeepSeek", "deepseek", "anthropic", "https://api.deepseek.com/anthropic"],
  ["MiniMax", "minimax", "anthropic", "https://api.minimaxi.com/anthropic"],
  ["Qwen", "qwen-alibaba-model-studio-cn", "anthropic", "https://dashscope.aliyuncs.com/apps/anthropic"],
  ["Xiaomi MiMo", "xiaomi-mimo", "anthropic", "https://api.xiaomimimo.com/anthropic"],
  ["Custom OpenAI-Compatible", "", "openai-compatible", ""],
];

function zcodeRows(): ProviderPreset[] {
  return ZCODE_ROWS.map(([name, key, kind, baseURL]) => ({
    name, category: key ? "cn_official" : "custom", ...(key ? {} : { isCustomTemplate: true }), providerKey: key || undefined,
    settingsConfig: { name, kind, enabled: true, source: "custom", options: { baseURL, apiKey: "" }, models: {} },
  }));
}

function codebuddyRows(): ProviderPreset[] {
  const row = (name: string, url: string): ProviderPreset => ({
    ...vendor(name === "LongCat" ? "Longcat" : name), name,
    settingsConfig: { name: "", vendor: name, url, apiKey: "", supportsToolCall: true, supportsImages: false },
  });
  return [
    { name: "CodeBuddy Official Sign-in", category: "official", isOfficial: true, providerKey: "codebuddy-official" },
    row("DeepSeek", "https://api.deepseek.com/chat/completions"), row("Xiaomi MiMo", ""), row("LongCat", ""),
  ];
}

// ---- Pi: the master table of seven derived lists ---------------------------------------------

const PI_NAMES = `TokenPlus|Kimi|Kimi Global|Kimi For Coding|Kimi For Coding Global|PackyCode|APINebula|AICodeMirror|Domain-named Aggregator|StringAI|FennoAI|RunAPI|OpenModel|GrooRoute Pro|BuyToken|TokenFactory|FluxA Token Plan|SudoCode (first site)|SudoCode (second site)|AIGoCode|Qiniu|AICoding|SubRouter|OspreyAI|Shengsuanyun|88API|Domain-named Key Relay|9527CODE|Code0|TeamoRouter|TeamoRouter Claude|PPIO|ClaudeCN|火山 Agent Plan|火山 Coding Plan|BytePlus|Volcengine Doubao|A6API|CCSub|SSSAiCode|SoleAPI|Micu|RightCode|Cubence|CrazyRouter|DMXAPI|Modelflare|AllTokens|AllTokens SI|APIONE|FastAIToken|Amux|AtlasCloud|Soshow|DeepSeek|Zhipu GLM|Zhipu GLM en|千问AI平台|千问AI平台 Token Plan|QwenCloud|QwenCloud For Coding|QwenCloud Token Plan|StepFun|StepFun en|StepFun Step Plan|ModelScope|StreamLake|StreamLake en|Longcat|XingChenAGI|MiniMax|MiniMax en|BaiLing|Xiaomi MiMo|Xiaomi MiMo Token Plan (China)|OpenCode Go|AiHubMix|Genesis|CherryIN|OpenRouter|TheRouter|Baseten|Novita AI|Nvidia|Ollama Cloud|Ollama|LM Studio|vLLM|Meta Model API|DeepInfra|Vercel AI Gateway|Nebius Token Factory|ClinePass|Mistral AI|Groq|SambaNova|DigitalOcean|Hugging Face|Microsoft Foundry|PIPELLM|AICodeWith|E-FlowCode|AWS Bedrock|Tencent Token Plan|Tencent Token Plan (Intl)|Tencent Token Plan Enterprise Pro|Tencent Token Plan Enterprise Pro (Intl)|Tencent Token Plan Enterprise Lite|Tencent Token Plan Enterprise Lite (Intl)|Tencent TokenHub|Tencent TokenHub (Intl)|Tu-zi|模力方舟|SoruxGPT|IKunCode|RunToken|BotCF|YYLX|TokenFlux|NekoCode|AIComing`;

// Models vendors publish with their limits; other rows start without models and the form asks.
const PI_MODELS: Record<string, PiModel[]> = {
  DeepSeek: [
    { id: "deepseek-chat", name: "DeepSeek Chat", contextWindow: 131072, maxTokens: 8192 },
    { id: "deepseek-reasoner", name: "DeepSeek Reasoner", reasoning: true, contextWindow: 131072, maxTokens: 65536, compat: { requiresReasoningContentOnAssistantMessages: true } },
  ],
};

function piRow(name: string): PiPreset {
  const { api, baseUrl } = apiOf(name);
  return {
    ...vendor(name), providerKey: `tallowby-${keyOfName(name)}`,
    settingsConfig: { name, baseUrl, api, apiKey: "", models: structuredClone(PI_MODELS[name] ?? []) },
  };
}

const PI_TABLE: PiPreset[] = split(PI_NAMES).map(piRow);
// The row only the MiniMax Code list adds.
const OPENAI_API_ROW: PiPreset = piRow("OpenAI API");

// WorkBuddy's own rows: Chat Completions, descriptive fields from the same-named preset elsewhere.
const WORKBUDDY_OWN = `PatewayAI|XycAi|SoruxGPT|SoruxGPT Coding Plan|Compshare|Compshare Coding Plan|ClaudeAPI|JieKou AI|OpenRouter|OpenCode Zen|Command Code|Together AI|SiliconFlow|SiliconFlow en|Fireworks AI|Cloudflare AI Gateway|OpenAI API|Gemini|xAI (Grok)|Mistral AI|Nous Research|Kimi For Coding|Kimi For Coding Global|千问AI平台 Coding Plan|QwenCloud For Coding|StepFun API|StepFun API en|Baidu Qianfan|Baidu Qianfan Coding Plan|Baidu Qianfan Token Plan|Astron Coding Plan|Astron MaaS|llama.cpp`;

function workbuddyOwnRow(name: string): ProviderPreset {
  const base = (OPENAI_ENDPOINTS[name] ?? "").replace(/\/+$/, "");
  return {
    ...vendor(name), providerKey: keyOfName(name),
    settingsConfig: { vendor: name, url: base ? `${base}/chat/completions` : "", apiKey: "", models: [] },
  };
}

const cache = new Map<string, ProviderPreset[]>();

// `qoderEdition` names the Qoder edition whose account the official Qoder row signs in with.
export function presetsFor(app: string, opts: { qoderEdition?: "cn" | "global" } = {}): ProviderPreset[] {
  const cacheKey = app === "qoder" && opts.qoderEdition === "cn" ? "qoder:cn" : app;
  let t = cache.get(cacheKey);
  if (t) return t;
  switch (app) {
    case "claude":
      t = [...relayRows("claude"), ...split(CLAUDE_NAMES).map(claudeRow)];
      break;
    case "codex":
      t = [...relayRows("codex"), ...split(CODEX_NAMES).map(codexRow)];
      break;
    case "gemini":
    case "agy":
      t = split(GEMINI_NAMES).map(geminiRow);
      break;
    case "claude-desktop":
      t = split(DESKTOP_NAMES).map(desktopRow);
      break;
    case "grokbuild":
      t = split(GROK_NAMES).map(grokRow);
      break;
    case "opencode":
      t = split(OPENCODE_NAMES).map(opencodeRow);
      break;
    case "openclaw":
      t = split(OPENCLAW_NAMES).map(openclawRow);
      break;
    case "hermes":
      t = split(HERMES_NAMES).map(hermesRow);
      break;
    case "zcode":
      t = zcodeRows();
      break;
    case "codebuddy":
      t = codebuddyRows();
      break;
    case "pi":
      t = PI_TABLE;
      break;
    case "workbuddy":
      {
        // A vendor WorkBuddy has its own row for is not taken from the Pi table a second time.
        const own = split(WORKBUDDY_OWN);
        t = [...deriveFor("workbuddy", PI_TABLE).filter((p) => !own.includes(p.name)), ...own.map(workbuddyOwnRow)];
      }
      break;
    case "omp":
    case "kimi":
    case "qoder":
    case "copilot":
    case "mcode":
    case "dsh":
      t = deriveFor(app as DerivedTool, PI_TABLE, { openAiApiRow: OPENAI_API_ROW, qoderEdition: opts.qoderEdition === "cn" ? "cn" : "intl" });
      break;
    default:
      t = [];
  }
  cache.set(cacheKey, t);
  return t;
}
