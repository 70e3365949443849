// Coding-plan vendors known by their API address: the vendor ids a token-plan usage script names,
// their labels, and the hosts (with a path prefix where one host serves several products) that
// recognise a provider's endpoint as belonging to one of them.

export type CodingPlanVendorId =
  | "kimi" | "zhipu" | "zhipu_team" | "minimax" | "zenmux" | "volcengine"
  | "opencode_go" | "command_code" | "ollama_cloud" | "mimo";

export const CODING_PLAN_VENDORS: readonly { id: CodingPlanVendorId; label: string }[] = [
  { id: "kimi", label: "Kimi For Coding" },
  { id: "zhipu", label: "Zhipu GLM" },
  // Chosen by hand in the usage-query editor: a team key looks like a personal one.
  { id: "zhipu_team", label: "Zhipu GLM Team" },
  { id: "minimax", label: "MiniMax" },
  { id: "zenmux", label: "ZenMux" },
  { id: "volcengine", label: "Volcengine" },
  { id: "opencode_go", label: "OpenCode Go" },
  { id: "command_code", label: "Command Code" },
  { id: "ollama_cloud", label: "Ollama Cloud" },
  { id: "mimo", label: "Xiaomi MiMo Token Plan" },
];

interface HostPattern {
  vendor: CodingPlanVendorId;
  // Matches this host and any subdomain of it.
  host: string;
  // When set, the path must start with one of these (lower case); otherwise any path passes.
  paths?: readonly string[];
  // The prefix must be a whole path segment ("/provider", "/provider/..." but not "/providers").
  segment?: boolean;
}

// Tried in this order; the first match wins. The vendors' public API hosts.
export const CODING_PLAN_HOSTS: readonly HostPattern[] = [
  { vendor: "kimi", host: "api.kimi.com", paths: ["/coding"] },
  { vendor: "kimi", host: "api.moonshot.cn", paths: ["/coding"] },
  { vendor: "zhipu", host: "bigmodel.cn" },
  { vendor: "zhipu", host: "api.z.ai" },
  { vendor: "minimax", host: "api.minimaxi.com" },
  { vendor: "minimax", host: "api.minimax.chat" },
  { vendor: "minimax", host: "api.minimax.io" },
  { vendor: "zenmux", host: "zenmux.ai" },
  { vendor: "opencode_go", host: "opencode.ai", paths: ["/zen/go", "/inference/go"] },
  { vendor: "command_code", host: "api.commandcode.ai", paths: ["/provider"], segment: true },
  { vendor: "volcengine", host: "volces.com", paths: ["/api/plan", "/api/coding"] },
  { vendor: "ollama_cloud", host: "ollama.com" },
  { vendor: "mimo", host: "token-plan-cn.xiaomimimo.com" },
];

// The vendor whose coding plan an API address belongs to, or null. Letter case and surrounding
// blanks are ignored; a scheme, a user part and a port may be present or not.
export function codingPlanVendorOf(url: string | null | undefined): CodingPlanVendorId | null {
  if (typeof url !== "string") return null;
  let rest = url.trim().toLowerCase();
  rest = rest.replace(/^[a-z0-9+.-]*:\/\//, "");
  const cut = rest.search(/[/?#]/);
  let authority = cut < 0 ? rest : rest.slice(0, cut);
  const after = cut < 0 ? "" : rest.slice(cut);
  const at = authority.lastIndexOf("@");
  if (at >= 0) authority = authority.slice(at + 1);
  const port = /:(\d*)$/.exec(authority);
  if (port) authority = authority.slice(0, port.index);
  if (authority === "") return null;
  const path = after.startsWith("/") ? after.replace(/[?#].*$/, "") : "";
  for (const p of CODING_PLAN_HOSTS) {
    if (authority !== p.host && !authority.endsWith(`.${p.host}`)) continue;
    if (!p.paths) return p.vendor;
    const hit = p.paths.some((prefix) =>
      p.segment ? path === prefix || path.startsWith(`${prefix}/`) : path.startsWith(prefix));
    if (hit) return p.vendor;
  }
  return null;
}
