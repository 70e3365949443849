// The text groups that every one of the eight bundles holds in full, with the same keys and
// placeholders as the English one. A group joins this list once it is translated everywhere.
export const PARITY_GROUPS = [
  "providerForm", "providerPreset",
  "appsPage", "workspace", "openclawConfig", "hermesMemory",
  "deeplink", "settingsFrame", "settingsRouting", "settingsNetwork", "settingsData", "settingsSync",
  "sessionManager", "usage", "mcpPage", "skillsPage", "promptsPage", "pluginsPage", "authCenter",
  "errors", "firstRunNotice", "tutorial", "dbUpgrade", "env", "migration", "backgroundTask", "autoUpdate", "newLayoutNotice", "whatsNew", "usageScript",
] as const;
