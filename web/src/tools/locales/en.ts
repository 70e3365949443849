// English texts of the OpenClaw workspace and configuration views and of the Hermes memory view.
export const workspaceEn = {
  title: "Workspace", openInFileManager: "Open in file manager", exists: "File exists", missing: "File not created yet",
  files: {
    AGENTS: "Agent instructions and rules", SOUL: "Agent personality and communication style", USER: "User profile and preferences",
    IDENTITY: "Agent name and avatar", TOOLS: "Local tool documentation", MEMORY: "Long-term memory and decisions",
    HEARTBEAT: "Heartbeat run checklist", BOOTSTRAP: "First-run bootstrap ritual", BOOT: "Gateway reboot checklist",
  },
  dailyFiles: "Daily Memory Files", dailyTitle: "Daily Memory", edit: "Edit {{filename}}", back: "Back", saving: "Saving...",
  saved: "Saved successfully", saveFailed: "Failed to save", loadFailed: "Failed to load",
  addMemory: "Add Memory", noDaily: "No daily memory files yet", listFailed: "Failed to load daily memory files",
  searchHint: "Full-text search across all daily memories. ⌘F", searchPlaceholder: "Search full content...", escToClose: "Esc to close",
  searching: "Searching...", noMatches: "No daily memories match your search.", matches: "{{count}} match(es)", searchFailed: "Search failed",
  deleteTitle: "Delete Daily Memory", deleteMessage: "Delete the daily memory for {{date}}? This cannot be undone.",
  deleted: "Daily memory file deleted", deleteFailed: "Failed to delete daily memory file",
};

export const openclawConfigEn = {
  title: "Config", tab: { env: "Environment Variables", tools: "Tool Permissions", agents: "Agents Config" },
  warningsTitle: "OpenClaw config warnings detected",
  warning: {
    invalid_tools_profile: "tools.profile contains an unsupported value. OpenClaw currently expects minimal, coding, messaging, or full.",
    legacy_agents_timeout: "agents.defaults.timeout is deprecated. Save the Agents panel to migrate it to timeoutSeconds.",
    stringified_env_vars: "env.vars should be an object, but the current value looks stringified or malformed.",
    stringified_env_shell_env: "env.shellEnv should be an object, but the current value looks stringified or malformed.",
    config_parse_failed: "openclaw.json could not be parsed as valid JSON5. Fix the file before editing it here.",
  },
  envHint: "Edit the full env section as JSON. Nested objects such as env.vars and env.shellEnv are supported.",
  envSaved: "Environment variables saved", envSaveFailed: "Failed to save environment variables", envLoadFailed: "Failed to load environment variables",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env cannot be empty. Use {} for an empty object.",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env must be valid JSON.",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env must be a JSON object.",
  },
  profile: "Permission Profile", notSet: "Not set", profiles: { minimal: "Minimal", coding: "Coding", messaging: "Messaging", full: "Full" },
  unsupportedOption: "{{value}} (unsupported)", unsupportedTitle: "Unsupported tools profile detected",
  unsupportedBody: "The current tools.profile value '{{value}}' is not in the supported OpenClaw list. It will be preserved until you choose a new value.",
  allowList: "Allow List", denyList: "Deny List", addAllow: "Add Allow", addDeny: "Add Deny", toolPattern: "Tool name or pattern",
  toolsSaved: "Tool permissions saved", toolsSaveFailed: "Failed to save tool permissions", toolsLoadFailed: "Failed to load tool permissions",
  agentsHint: "Manage agents.defaults in openclaw.json (default model, runtime parameters, etc.)",
  legacyTitle: "Legacy timeout detected", legacyBody: "This config still uses agents.defaults.timeout. Saving here will migrate it to timeoutSeconds.",
  modelSection: "Model Configuration", defaultModel: "Default Model", defaultModelHint: "Select from models of configured providers",
  notConfigured: "{{value}} (not configured)", noModels: "No configured provider models. Please add an OpenClaw provider first.",
  fallbacks: "Fallback Models", fallbacksHint: "When the primary model is unavailable, fallbacks are tried in order", addFallback: "Add fallback model",
  runtimeSection: "Runtime Parameters", workspacePath: "Workspace Path", timeout: "Timeout (seconds)", contextTokens: "Context Tokens", maxConcurrent: "Max Concurrent",
  agentsSaved: "Agents config saved", agentsSaveFailed: "Failed to save agents config", agentsLoadFailed: "Failed to load agents config",
};

export const hermesMemoryEn = {
  title: "Memory", files: "Memory files", unsaved: "Unsaved changes", adjustLimits: "Adjust limits in Hermes Web UI",
  kind: {
    memory: { name: "Agent Memory", desc: "Notes Hermes keeps for itself; they go into its system prompt", placeholder: "Project acme-web uses pnpm and Node 22.\n§\nDeploys go through GitHub Actions." },
    user: { name: "User Profile", desc: "What Hermes knows about you; it goes into Hermes' system prompt", placeholder: "Name: octocat.\n§\nPrefers short answers: conclusion first." },
  },
  enable: "Enable {{name}}", helpTitle: "What is {{name}}?", helpBody: "{{desc}}. {{rule}}.", rule: "Separate entries with a line containing only §",
  skipped: "Hermes will skip this memory until re-enabled", contentLabel: "{{name}} ({{file}}) content", readFailed: "Failed to read memory file",
  remainingLabel: "Characters remaining", remaining: "{{remaining}} of {{limit}} characters remaining",
  over: "{{over}} characters over the limit — Hermes will truncate on next load",
  enabled: "{{name}} enabled. Takes effect when Hermes restarts or starts a new session.",
  disabled: "{{name}} disabled. Takes effect when Hermes restarts or starts a new session.",
  toggleFailed: "Failed to toggle memory", saved: "Memory saved. Takes effect when Hermes restarts or starts a new session.",
  saveFailed: "Failed to save memory", noChanges: "No unsaved changes",
};
