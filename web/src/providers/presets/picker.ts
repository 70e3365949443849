// The preset picker's rules: groups, family rows and their version order, search with host
// trimming and aliases, the row order and the version selector's kind.
import { compareNames } from "./collate";
import { FAMILIES, REGIONS, type ProviderPreset } from "./types";

export type GroupId = "all" | "signIn" | "vendors" | "thirdParty" | "cloud" | "local" | "plugins";

export function groupOf(p: ProviderPreset): Exclude<GroupId, "all"> {
  if (p.category === "official" || p.requiresOAuth || p.providerType) return "signIn";
  if (p.category === "cn_official") return "vendors";
  if (p.category === "cloud_provider") return "cloud";
  if (p.category === "local") return "local";
  if (p.category === "omo" || p.category === "omo-slim") return "plugins";
  return "thirdParty";
}

export const GROUP_ORDER: Exclude<GroupId, "all">[] = ["signIn", "vendors", "thirdParty", "cloud", "local", "plugins"];

const NO_UNIVERSAL = new Set([
  "opencode", "openclaw", "hermes", "pi", "omp", "mcode", "dsh", "kimi", "qoder", "copilot", "workbuddy", "codebuddy", "zcode",
  "grokbuild", "claude-desktop",
]);
export function offersUniversal(app: string): boolean {
  return !NO_UNIVERSAL.has(app);
}

// ---- hosts and search -----------------------------------------------------------------------

const HOST_PREFIXES = ["www.", "api.", "platform.", "open.", "console.", "cloud.", "dashboard.", "app."];
const TLDS = [
  ".com", ".cn", ".ai", ".io", ".net", ".org", ".dev", ".app", ".top", ".xyz", ".cc", ".co", ".me", ".tech", ".site", ".pro",
  ".vip", ".us", ".hk", ".jp",
];

export function hostOf(url: string | undefined): string {
  if (!url) return "";
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return "";
  }
}

export function trimmedHost(host: string): string {
  let h = host;
  for (let again = true; again; ) {
    again = false;
    for (const p of HOST_PREFIXES)
      if (h.startsWith(p)) {
        h = h.slice(p.length);
        again = true;
      }
  }
  for (let again = true; again; ) {
    again = false;
    for (const s of TLDS)
      if (h.endsWith(s) && h.length > s.length) {
        h = h.slice(0, -s.length);
        again = true;
      }
  }
  return h;
}

export function displayHost(url: string | undefined): string {
  return hostOf(url).replace(/^www\./, "");
}

// Other names users search by, per preset name.
export const ALIASES: Record<string, string[]> = {
  Kimi: ["moonshot", "月之暗面"],
  "Kimi Global": ["moonshot"],
  "Kimi For Coding": ["moonshot", "月之暗面"],
  "Kimi For Coding Global": ["moonshot"],
  "Zhipu GLM": ["zhipu", "智谱", "bigmodel", "glm"],
  "Zhipu GLM en": ["zhipu", "z.ai", "glm"],
  DeepSeek: ["深度求索"],
  "Volcengine Doubao": ["火山", "doubao", "豆包", "volcengine"],
  "火山 Agent Plan": ["volcengine", "huoshan"],
  "火山 Coding Plan": ["volcengine", "huoshan"],
  "千问AI平台": ["qwen", "bailian", "百炼", "dashscope", "aliyun", "阿里"],
  MiniMax: ["海螺"],
  "Baidu Qianfan": ["百度", "千帆", "qianfan"],
  StepFun: ["阶跃星辰"],
  "Xiaomi MiMo": ["小米", "mimo"],
  SiliconFlow: ["硅基流动"],
  "Tencent Hunyuan": ["腾讯", "混元", "hunyuan"],
};

export function searchText(p: ProviderPreset, displayName: string): string {
  const host = hostOf(p.websiteUrl);
  return [displayName, p.name, trimmedHost(host), ...(ALIASES[p.name] ?? [])].join(" ").toLowerCase();
}

// The searchable text and host of a preset are computed once per preset and display name, not on
// every keystroke.
const searchCache = new WeakMap<ProviderPreset, { name: string; text: string; host: string }>();
function searchable(p: ProviderPreset, displayName: string) {
  let c = searchCache.get(p);
  if (!c || c.name !== displayName) searchCache.set(p, (c = { name: displayName, text: searchText(p, displayName), host: hostOf(p.websiteUrl) }));
  return c;
}

export function presetMatches(p: ProviderPreset, displayName: string, query: string): boolean {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (terms.length === 0) return true;
  const { text, host } = searchable(p, displayName);
  return terms.every((t) => text.includes(t) || (t.includes(".") && host.includes(t)));
}

// ---- rows ----------------------------------------------------------------------------------

export interface PickerRow {
  key: string;
  name: string;
  family?: string;
  versions: ProviderPreset[];
  // While searching: the versions that matched, when the row matched only through them.
  matched?: ProviderPreset[];
  weight: number;
  // A family searched as a whole: its name and the first version's web site.
  whole?: ProviderPreset;
}

function versionOrder(family: string, presets: ProviderPreset[]): ProviderPreset[] {
  const plans = FAMILIES[family]?.plans ?? [];
  const seen: string[] = [];
  for (const p of presets) if (p.planKey && !plans.includes(p.planKey) && !seen.includes(p.planKey)) seen.push(p.planKey);
  const order = [...plans, ...seen];
  const planRank = (p: ProviderPreset) => (p.planKey ? order.indexOf(p.planKey) : order.length);
  const regionRank = (p: ProviderPreset) => (p.regionKey ? REGIONS.indexOf(p.regionKey) + 1 : 0);
  return presets
    .map((p, i) => ({ p, i }))
    .sort((a, b) => planRank(a.p) - planRank(b.p) || regionRank(a.p) - regionRank(b.p) || a.i - b.i)
    .map((x) => x.p);
}

export function buildRows(presets: readonly ProviderPreset[], nameOf: (p: ProviderPreset) => string = (p) => p.name): PickerRow[] {
  const byFamily = new Map<string, ProviderPreset[]>();
  for (const p of presets) if (p.family) byFamily.set(p.family, [...(byFamily.get(p.family) ?? []), p]);
  const rows: PickerRow[] = [];
  const done = new Set<string>();
  for (const p of presets) {
    if (p.hidden || p.isCustomTemplate) continue;
    const fam = p.family && (byFamily.get(p.family)?.length ?? 0) > 1 ? p.family : undefined;
    if (fam) {
      if (done.has(fam)) continue;
      done.add(fam);
      const versions = versionOrder(fam, byFamily.get(fam)!.filter((v) => !v.hidden));
      const name = FAMILIES[fam]?.name ?? fam;
      rows.push({
        key: `family:${fam}`, name, family: fam, versions, weight: Math.max(...versions.map((v) => v.weight ?? 0)),
        whole: { name, websiteUrl: versions[0]?.websiteUrl },
      });
    } else {
      rows.push({ key: `preset:${p.name}`, name: nameOf(p), versions: [p], weight: p.weight ?? 0 });
    }
  }
  return sortRows(rows);
}

export function sortRows(rows: PickerRow[]): PickerRow[] {
  return [...rows].sort((a, b) => b.weight - a.weight || compareNames(a.name, b.name));
}

export function filterRows(rows: readonly PickerRow[], query: string, nameOf: (p: ProviderPreset) => string = (p) => p.name): PickerRow[] {
  if (query.trim() === "") return [...rows];
  const out: PickerRow[] = [];
  for (const r of rows) {
    if (!r.family) {
      if (presetMatches(r.versions[0], r.name, query)) out.push(r);
      continue;
    }
    if (presetMatches(r.whole ?? { name: r.name, websiteUrl: r.versions[0]?.websiteUrl }, r.name, query)) {
      out.push(r);
      continue;
    }
    const matched = r.versions.filter((v) => presetMatches(v, nameOf(v), query));
    if (matched.length) out.push({ ...r, matched });
  }
  return out;
}

// ---- version selector ------------------------------------------------------------------------

export type SelectorKind = "grid" | "plan" | "region" | "plain";

export function selectorKind(versions: readonly ProviderPreset[]): SelectorKind {
  const plans = [...new Set(versions.map((v) => v.planKey))];
  const regions = [...new Set(versions.map((v) => v.regionKey))];
  const allBoth = versions.every((v) => v.planKey && v.regionKey);
  if (allBoth && plans.length > 1 && regions.length > 1) {
    const combos = new Set(versions.map((v) => `${v.planKey}|${v.regionKey}`));
    if (combos.size === versions.length && combos.size === plans.length * regions.length) return "grid";
    return "plain";
  }
  const plansDiffer = plans.length === versions.length && versions.every((v) => v.planKey);
  const regionsDiffer = regions.length === versions.length && versions.every((v) => v.regionKey);
  if (plansDiffer && regions.length === 1) return "plan";
  if (regionsDiffer && plans.length === 1) return "region";
  return "plain";
}

// ---- sign-in presets ----------------------------------------------------------------------

export function loginKind(p: ProviderPreset, app: string): string {
  if (p.providerType === "github_copilot") return "github";
  if (p.providerType === "codex_oauth") return "chatgpt";
  if (p.providerType === "xai_oauth") return "xai";
  const byTool: Record<string, string> = {
    codex: "chatgpt", gemini: "google", agy: "google", grokbuild: "xai", kimi: "kimi", copilot: "github", dsh: "deepseek",
    workbuddy: "workbuddy", codebuddy: "codebuddy", qoder: "qoder",
  };
  return byTool[app] ?? "claude";
}
