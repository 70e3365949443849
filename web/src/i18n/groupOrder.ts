// The text groups at the top level of a bundle, in bundle order; a bundle holds no other group
// (a view's texts go into the group of that view, as a nested group where needed). Bundles are
// assembled from the shared groups and the per-view modules; `inBundleOrder` lists the groups of
// such an object in this order, followed by any group not named here in the order it was written.
export const BUNDLE_GROUP_ORDER: readonly string[] = [
  "app", "common", "firstRunNotice", "tutorial", "apiKeyInput", "jsonEditor", "claudeConfig", "header",
  "provider", "claudeCode", "codex", "claudeDesktop", "notifications", "confirm", "settings", "apps",
  "mcode", "workbuddy", "pi", "appSwitcher", "grokBuild", "sessionManager", "console", "providerForm",
  "copilot", "codexOauth", "xaiOauth", "managedAuth", "endpointTest", "codexConfig", "geminiConfig",
  "opencode", "providerPreset", "usage", "usageScript", "databaseDamage", "dbUpgrade", "errors", "presetSelector", "mcp",
  "prompts", "profiles", "workspace", "openclaw", "hermes", "env", "skills", "deeplink", "iconPicker",
  "providerIcon", "migration", "health", "failover", "proxy", "streamCheck", "backgroundTask",
  "proxyConfig", "universalProvider", "omo", "openclawConfig", "subscription", "nav", "appsPage",
  "appPage", "mode", "providerCard", "routingSettings", "quota", "appMatrix", "mcpPage", "skillsPage",
  "pluginsPage", "newLayoutNotice", "whatsNew", "authCenter", "kimi", "omp", "codebuddy", "dsh",
  "autoUpdate", "unreadableEntry", "zcode", "agy", "qoder",
];

export function inBundleOrder<T extends Record<string, unknown>>(groups: T): T {
  const rank = (g: string) => {
    const i = BUNDLE_GROUP_ORDER.indexOf(g);
    return i < 0 ? BUNDLE_GROUP_ORDER.length : i;
  };
  // A stable sort keeps the written order among the groups that are not named above.
  const names = Object.keys(groups).sort((a, b) => rank(a) - rank(b));
  return Object.fromEntries(names.map((g) => [g, groups[g]])) as T;
}
