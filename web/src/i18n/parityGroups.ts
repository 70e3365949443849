// The text groups that every one of the eight bundles holds in full, with the same keys and
// placeholders as the English one. A group joins this list once it is translated everywhere.
export const PARITY_GROUPS = [
  "appsPage", "workspace", "openclawConfig", "hermesMemory",
  "deeplink", "settingsFrame", "settingsRouting", "settingsNetwork", "settingsData", "settingsSync",
  "sessionManager", "usage", "mcpPage", "skillsPage", "promptsPage", "pluginsPage",
] as const;
