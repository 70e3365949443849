// The text groups that every one of the eight bundles holds in full, with the same keys and
// placeholders as the English one. A group joins this list once it is translated everywhere.
export const PARITY_GROUPS = ["deeplink", "mcpPage", "skillsPage", "promptsPage", "pluginsPage"] as const;
