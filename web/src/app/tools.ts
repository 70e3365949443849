// The managed tools: ids, display names, the default sidebar order and what each tool offers.

export const APP_IDS = [
  "claude", "claude-desktop", "codex", "gemini", "grokbuild", "opencode", "openclaw", "hermes", "pi",
  "mcode", "kimi", "dsh", "agy", "omp", "copilot", "workbuddy", "codebuddy", "zcode", "qoder",
] as const;
export type AppId = (typeof APP_IDS)[number];

export const APP_NAMES: Record<AppId, string> = {
  claude: "Claude Code", "claude-desktop": "Claude Desktop", codex: "Codex", gemini: "Gemini CLI",
  grokbuild: "Grok Build", opencode: "OpenCode", openclaw: "OpenClaw", hermes: "Hermes", pi: "Pi",
  mcode: "MiniMax Code", kimi: "Kimi Code", dsh: "DeepSeek Harness", agy: "Antigravity", omp: "Oh My Pi",
  copilot: "Copilot CLI", workbuddy: "WorkBuddy", codebuddy: "CodeBuddy", zcode: "ZCode", qoder: "Qoder CLI",
};

export interface Caps {
  localProxy: boolean; routeMode: boolean; stack: boolean; additive: boolean; skills: boolean;
  mcp: boolean; prompts: boolean; plugins: boolean; managedAccount: boolean; piFamily: boolean;
  editorView: boolean; officialSubscription: boolean;
}
const FLAGS: (keyof Caps)[] = [
  "localProxy", "routeMode", "stack", "additive", "skills", "mcp", "prompts", "plugins",
  "managedAccount", "piFamily", "editorView", "officialSubscription",
];
// One row per tool, the flags in the order above.
const ROWS: Record<AppId, string> = {
  claude:           "xxx.xxxxx.xx",
  "claude-desktop": ".xx.....x...",
  codex:            "xxx.xxxxx.xx",
  gemini:           "xx..xxx...xx",
  grokbuild:        "xx..xxxxx.xx",
  opencode:         "...xxxx.....",
  openclaw:         "...x...x....",
  hermes:           "...xxxx.....",
  pi:               "...xxxxx.x..",
  mcode:            "...xxxxx....",
  kimi:             "...xxxx.....",
  dsh:              "...xxxx.....",
  agy:              "xxx.xxxxx.xx",
  omp:              "...xxxx..x..",
  copilot:          "...xxxx.x...",
  workbuddy:        "...xxxx.x...",
  codebuddy:        "...xxxx.x...",
  zcode:            "...xxxx.....",
  qoder:            "...xxxx.....",
};
export const CAPS = Object.fromEntries(
  APP_IDS.map((id) => [id, Object.fromEntries(FLAGS.map((f, i) => [f, ROWS[id][i] === "x"])) as unknown as Caps]),
) as Record<AppId, Caps>;

export function isAppId(v: unknown): v is AppId {
  return typeof v === "string" && (APP_IDS as readonly string[]).includes(v);
}

// The user's order: unknown and repeated ids dropped; a tool missing from it goes right after
// the tools that come before it in the default order (the one placed last), or first when none
// of them is present.
export function resolveAppOrder(stored: unknown): AppId[] {
  const order: AppId[] = [];
  if (Array.isArray(stored)) for (const id of stored) if (isAppId(id) && !order.includes(id)) order.push(id);
  if (order.length === 0) return [...APP_IDS];
  APP_IDS.forEach((id, i) => {
    if (order.includes(id)) return;
    // After the latest-placed of the tools that come before it by default.
    let at = 0;
    for (let j = 0; j < i; j++) at = Math.max(at, order.indexOf(APP_IDS[j]) + 1);
    order.splice(at, 0, id);
  });
  return order;
}

export function visibleApps(order: AppId[], visible: Record<string, boolean> | undefined): AppId[] {
  return order.filter((id) => visible?.[id] !== false);
}

export const PROFILE_SCOPES: Partial<Record<AppId, string>> = { claude: "claude", "claude-desktop": "claudeDesktop", codex: "codex" };
