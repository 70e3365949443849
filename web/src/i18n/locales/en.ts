// English texts of the interface.
export default {
  "terminal": {
    "title": "Open a terminal in which folder?",
    "lead": "A terminal opens in the folder you pick and starts {{app}} with \"{{name}}\"'s settings.",
    "isolated": "This terminal is isolated: it uses this card's own settings and leaves the tool's configuration alone.",
    "noFolder": "No folder chosen",
    "chooseFolder": "Choose Folder…",
    "change": "Change…",
    "recent": "Recent",
    "removeRecent": "Remove from recent",
    "skipPermissions": "Skip permission prompts",
    "extraArgs": "Extra arguments (optional)",
    "extraHint": "Added after the launch command, for this terminal only. Separate with spaces; quote values that contain spaces.",
    "open": "Open Terminal",
    "opened": "Terminal opened",
    "openFailed": "Failed to open terminal",
    "button": "Open Terminal with This Provider",
    "buttonIsolated": "Open Terminal with This Provider (Isolated)",
    "needsRouting": "This card only works through Routing: a terminal would connect straight to its address, without the credentials and format conversion Routing provides. Turn on Routing, then run the client in a terminal directly",
    "addFirst": "Add this provider to Copilot first so the terminal can select its model."
  },
  "app": {
    "name": "Tallowby",
    "description": "One place for the providers of your AI coding tools"
  },
  "common": {
    "cancel": "Cancel",
    "confirm": "Confirm",
    "clear": "Clear",
    "copy": "Copy",
    "remove": "Remove",
    "unknown": "Unknown",
    "justNow": "Just now",
    "minutesAgo": "{{count}} min ago",
    "hoursAgo": "{{count}} hr ago",
    "daysAgo": "{{count}} day ago",
    "notAvailable": "Not available in this build."
  },
  "confirm": {
    "removeProvider": "Remove Provider",
    "removeProviderMessage": "Are you sure you want to remove provider \"{{name}}\" from the configuration? Its data stays in Tallowby, and you can add it back at any time.",
    "deleteProvider": "Delete Provider",
    "deleteProviderMessage": "Are you sure you want to delete provider \"{{name}}\"? This action cannot be undone."
  },
  "errors": {
    "crashTitle": "Something went wrong in the interface",
    "crashBody": "An attempt was made to write the error to the application diagnostic log. Reload the interface, and attach the log when opening an issue if the problem continues.",
    "crashReload": "Reload interface"
  },
  "failover": {
    "moved": "{{name}} moved to position {{position}}.",
    "addFailed": "Failed to add to the queue: {{detail}}",
    "removeFailed": "Failed to remove from the queue: {{detail}}"
  },
  "header": {
    "hideFailed": "Save failed, please try again",
    "hideFromSidebar": "Hide from sidebar",
    "installUpgrade": "Install and upgrade",
    "moreActions": "More actions for {{name}}",
    "viewSessions": "View sessions",
    "viewUsage": "View usage for this app"
  },
  "health": {
    "operational": "Operational",
    "degraded": "Degraded",
    "circuitOpen": "Circuit Open"
  },
  "kimi": {
    "error": {
      "defaultModelInUse": "This model is Kimi Code's default. Select another default model in Kimi Code first.",
      "secondaryModelInUse": "This model is Kimi Code's secondary model. Update the secondary model selection in Kimi Code first."
    }
  },
  "mode": {
    "active": "active",
    "connectionMode": "Connection mode",
    "name": {
      "direct": "Direct",
      "route": "Routing",
      "stack": "Aggregation"
    },
    "backToDirectAndUse": "Back to direct and use",
    "currentDefault": "Current default",
    "defaultAfterSwitch": "Default after switching",
    "defaultProvider": "Default provider",
    "defaultAfterSwitching": "Default provider after switching to Aggregation",
    "directProviderCantDelete": "Leaving routing switches back to this provider, so it can't be deleted. On the direct page, choose \"Back to direct and use\" on another provider first.",
    "inUse": "In use",
    "needsRouting": "Needs routing",
    "needsRoutingCantDirect": "Needs routing: {{reason}}; can't connect directly.",
    "needsRoutingTitle": "{{provider}} needs routing",
    "needsRoutingLead": "{{provider}}: {{reason}}. If you switch to it directly, {{app}} won't be able to use it.",
    "switchAnyway": "Switch directly anyway",
    "noDefault": "No default provider yet. You pick one when switching to Aggregation.",
    "notInQueue": "Not in queue ({{count}})",
    "officialNoQueue": "Official accounts can't join the failover queue: they use the client's own login and can't rotate with other providers.",
    "officialOnlyDefault": "Official accounts can only be the default; they can't join the aggregation.",
    "officialRefused": "Cannot switch to official provider while local routing is active. Using routing with official APIs may cause account bans.",
    "queueAdd": "Add to queue",
    "queueRemove": "Remove from queue",
    "queueEmpty": "The queue is empty. Add providers from below.",
    "queueHelpTitle": "Failover queue",
    "queueHelpBody": "Requests go to the first provider; after repeated failures they move to the next. Reorder with move up / down or by dragging.",
    "queueTitle": "Queue · by priority ({{count}})",
    "reason": {
      "anthropic": "uses Anthropic Messages API format",
      "copilot": "uses GitHub Copilot as a Claude provider",
      "desktopMapping": "uses model mapping (Claude Desktop only accepts Claude model names)",
      "fullUrl": "has full URL connection mode enabled",
      "generic": "requires local routing to process requests",
      "managedOauth": "uses managed OAuth login (token injected by local routing)",
      "openaiChat": "uses OpenAI Chat API format",
      "openaiResponses": "uses OpenAI Responses API format"
    },
    "routeHere": "Route here",
    "routing": "Routing",
    "routeRemembered": "Provider {{provider}} saved for when the client connects through routing or aggregation.",
    "routeSwitched": "Route switched to {{provider}}. New requests will use this provider.",
    "routeTargetSet": "Route target set to {{provider}}.",
    "serviceDown": "{{app}} is in {{mode}} mode but the routing service isn't running, so requests will fail.",
    "stackDefaultSet": "Aggregation default set to {{provider}}. Selected aggregated models still use their respective providers.",
    "stackSaved": "Saved. Takes effect in {{client}} right away",
    "stackSaveFailed": "Failed to save aggregated models: {{error}}",
    "switchNeedsRouting": "This provider {{reason}}, requires the routing service to work properly. Start routing first.",
    "unroutable": {
      "official": "Official subscriptions don't go through routing; available again in direct mode.",
      "agyNoKey": "Cards without an API key can only connect directly.",
      "agyCa": "Cards with a custom CA certificate can only connect directly: routing doesn't use your certificate upstream.",
      "stack": "Official subscriptions can't be used in Aggregation."
    },
    "usedWhenDirect": "Used when direct",
    "usedWhenDirectTitle": "Leaving routing mode switches back to this provider",
    "viewingOther": "You're viewing “{{view}}”. {{app}} is currently on {{active}}."
  },
  "nav": {
    "mainNavigation": "Main navigation",
    "skipToContent": "Skip to main content",
    "collapseSidebar": "Collapse sidebar",
    "expandSidebar": "Expand sidebar",
    "back": "Back",
    "settings": "Settings",
    "mcp": "MCP",
    "skills": "Skills",
    "skillsDiscovery": "Skills",
    "plugins": "Plugins",
    "prompts": "Prompts",
    "sessions": "Sessions",
    "auth": "Accounts",
    "usage": "Usage",
    "apps": "Apps",
    "appsTitle": "Apps: install, upgrade, choose which show in the sidebar",
    "workspace": "Workspace",
    "openclawConfig": "Config",
    "hermesMemory": "Memory",
    "providers": "Providers",
    "section": {
      "general": "General",
      "appConfig": "App config",
      "routing": "Local routing",
      "network": "Network",
      "data": "Data",
      "about": "About"
    },
    "badgeRouting": "Routing",
    "badgeAggregation": "Aggregation",
    "needsAttention": "Needs attention",
    "today": "Today {{value}}",
    "todayRequests": "{{value}} req",
    "todayHit": "Hit {{value}}"
  },
  "notifications": {
    "addFailed": "Failed to add provider: {{error}}",
    "providerAdded": "Provider added",
    "deleteSuccess": "Provider deleted",
    "deleteFailed": "Failed to delete provider: {{error}}",
    "backfillFailed": "Switched successfully, but failed to save changes back to the previous provider",
    "codexAuthCleanupFailed": "Switched successfully, but auth.json could not be removed — the official login credentials are still on disk; delete auth.json from the Codex config directory to remove them",
    "omoCleanupFailed": "Switched successfully, but the other OMO variant's config file (OMO / OMO Slim) could not be removed, so OpenCode may load both; delete it from the OpenCode config directory",
    "codexHistorySplit": {
      "migrationFailed": "Failed to migrate old sessions: {{error}}. Tallowby will retry on next launch.",
      "migrationFinished": "Migrated {{count}} old sessions. Restart Codex to continue them."
    },
    "proxyOfficialWarning": "{{name}} is an official provider; using it through the local proxy may get the account restricted.",
    "proxyLoopbackHijacked": "{{app}} is sending requests to {{origin}} instead of Tallowby's routing service.",
    "switchFailedTitle": "Switch failed",
    "switchFailed": "Switch failed: {{error}}",
    "switchSuccess": "Switch successful!",
    "switchRestartCodex": "Switched successfully. Restart the client to apply changes.",
    "switchRestartGemini": "Switched successfully. Restart Gemini CLI to apply changes.",
    "switchRestartGrok": "Switched successfully. Restart Grok Build to apply changes.",
    "switchRestartDesktop": "Switched successfully. Restart Claude Desktop to apply changes.",
    "switchAgy": "Switched. New agy sessions use it right away; restart the Antigravity desktop app for it to take effect there"
  },
  "pi": {
    "current": {
      "stateUnavailableHint": "Provider changes are disabled until Tallowby can read Pi's provider configuration."
    },
    "form": {
      "providerKeyDuplicate": "A Pi provider with this key already exists."
    },
    "provider": {
      "writeConflict": "Pi's models.json changed outside Tallowby. Reload and try again."
    }
  },
  "profiles": {
    "applied": "Project applied",
    "appliedWithWarnings": "Project applied with {{warningCount}} warning(s):",
    "applyFailed": "Failed to apply project: {{detail}}",
    "empty": "No projects yet",
    "noProject": "No project",
    "none": "No project"
  },
  "provider": {
    "addFailed": "Failed to add provider: {{error}}",
    "addProvider": "Add Provider",
    "addToConfig": "Add",
    "addedHelpTitle": "Added",
    "addedHelpBody": "Added providers are all written into {{app}}'s config; pick the model inside {{app}}.",
    "addedToConfig": "Added to config",
    "closeSearch": "Close provider search",
    "connectivityCheck": "Connectivity check",
    "default": "Default",
    "defaultCantRemove": "The default can't be removed. Make another provider the default first.",
    "defaultModelChip": "Default model {{model}}",
    "defaultModelFailed": "Failed to set default model",
    "defaultModelSet": "Set as default model",
    "delete": "Delete",
    "dragToReorder": "Drag to reorder",
    "duplicate": "Duplicate",
    "editName": "Edit {{name}}",
    "editorViewNote": "Switching providers only replaces the key, endpoint and model; plugins and other settings stay in the config file and apply to every provider",
    "enable": "Enable",
    "importCurrent": "Import Current Config",
    "importFromClaude": "Import existing providers from Claude Code",
    "importedDefault": "Import current live config as default provider",
    "inUseCantDelete": "The provider in use can't be deleted. Switch to another one first.",
    "moreActions": "More actions for {{name}}",
    "moveUp": "Move {{name}} up",
    "moveDown": "Move {{name}} down",
    "noModels": "No models configured",
    "noProviders": "No providers yet",
    "noSearchResults": "No providers match your search.",
    "noneAdded": "No providers added yet.",
    "notConfigured": "Not configured for official website",
    "official": "Official",
    "openLinkFailed": "Failed to open link",
    "readIdsFailed": "Failed to read provider identifiers from config, please fix the config and try again",
    "removeFailed": "Could not remove provider",
    "removeFromConfig": "Remove",
    "removedFromConfig": "Removed from config",
    "removedFrom": {
      "pi": "Removed from Pi",
      "omp": "Removed from Oh My Pi"
    },
    "enabledIn": {
      "pi": "Enabled in Pi",
      "omp": "Enabled in Oh My Pi"
    },
    "enableFailed": {
      "pi": "Could not enable this provider in Pi",
      "omp": "Could not enable this provider in Oh My Pi"
    },
    "liveReadFailed": "Couldn't read the {{app}} config file",
    "liveReadFailedHint": "Adding or removing providers will fail until the config file is fixed.",
    "searchEsc": "Press Esc to close",
    "searchHint": "Matches provider name, notes, website, and API address.",
    "searchLabel": "Search providers",
    "searchPlaceholder": "Search name, notes, or URL...",
    "searchTooltip": "Search providers ({{shortcut}})",
    "sectionAdded": "Added · {{count}}",
    "sectionAvailable": "Available · {{count}}",
    "setAsDefault": "Set as default",
    "sortUpdateFailed": "Failed to update sort order",
    "sortUpdated": "Sort order updated",
    "switch": "Switch"
  },
  "quota": {
    "allLimits": "All limits",
    "showAllLimits": "Show all limits",
    "balance": "Balance {{value}}",
    "clickToQuery": "Click refresh to query quota",
    "creditsText": "Credits ≈ {{usd}}",
    "creditsDetail": "Credits balance {{balance}} · ≈ {{usd}} at API prices · used only after your limits run out",
    "expires": "Expires {{date}}",
    "noExpiry": "No expiry",
    "inTime": "in {{time}}",
    "lineUsedUp": "{{label}} used up",
    "lineLeft": "{{label}} {{value}}% left",
    "lineUsed": "{{label}} {{value}}% used",
    "valueLeft": "{{value}}% left",
    "valueUsed": "{{value}}% used",
    "usedUp": "Used up",
    "planExpired": "Plan expired",
    "queryFailed": "Query failed",
    "refreshPending": "Token refresh pending",
    "signInExpired": "Sign-in expired",
    "unavailable": "Quota unavailable",
    "total": "Total:",
    "used": "Used:",
    "resetsLeft": "Resets left: {{count}}",
    "resetsValue": "{{count}} left",
    "resetsShort": "Resets {{count}}",
    "resetsDetail": "Saved limit resets left: {{count}} · next expires {{date}}",
    "resetsDetailNoExpiry": "Saved limit resets left: {{count}} · no expiry",
    "resetsTitle": "Saved limit resets",
    "resetsOpen": "Show when each of the {{count}} resets expires",
    "resetsIn": "Resets in {{time}}",
    "updated": "Updated {{time}}",
    "clickToCheck": "Click to check again"
  },
  "settings": {
    "importFailed": "Import failed",
    "webdavSync": {
      "autoSyncFailedToast": "Auto sync failed: {{error}}"
    },
    "s3Sync": {
      "autoSyncFailedToast": "S3 auto sync failed: {{error}}"
    },
    "languageOptionChinese": "简体中文",
    "languageOptionTraditionalChinese": "繁體中文",
    "languageOptionEnglish": "English",
    "languageOptionGerman": "Deutsch",
    "languageOptionJapanese": "日本語",
    "languageOptionKorean": "한국어",
    "languageOptionRussian": "Русский",
    "languageOptionTurkish": "Türkçe"
  },
  "streamCheck": {
    "operational": "{{providerName}} is reachable ({{responseTimeMs}}ms)",
    "degraded": "{{providerName}} reachable but slow ({{responseTimeMs}}ms)",
    "failed": "{{providerName}} unreachable: {{message}}",
    "error": "{{providerName}} check error: {{error}}",
    "hint": {
      "blocked": "The request was blocked. Check any firewall or proxy between you and the provider.",
      "refused": "The connection was refused. Check the port and that the service is running.",
      "timeout": "The request timed out. Check your network or try again later.",
      "dns": "The domain name could not be resolved. Check the domain in the address for typos, and check your network and DNS.",
      "tls": "The secure connection failed. Check the certificate and the https address.",
      "other": "Could not establish a connection (DNS / connect / TLS / timeout). Check the base_url and your network."
    }
  },
  "unreadableEntry": {
    "title": "“{{name}}” can't be read",
    "hint": "It may have been saved by a newer version of Tallowby. The stored data is kept as is and can't be edited or enabled; upgrading restores it, or you can delete it.",
    "deleteTitle": "Delete unreadable entry",
    "deleteMessage": "Delete “{{name}}”? Only this Tallowby record is removed; the apps' own config files are not changed."
  }
};
