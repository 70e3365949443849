// English texts of the interface.
import { LANGUAGE_NAMES } from "./core/kept";
import { ADDRESS_MIGRATION_IN, MAKER_NOTICES_IN } from "./core/notices";
import { inBundleOrder } from "../groupOrder";
import { providerFormEn, providerPresetEn, iconPickerEn, endpointTestEn, universalProviderEn } from "../../providers/form/locale.en";
import { deeplinkEn } from "../../deeplink/locales/en";
import { appsPageEn } from "../../apps/locales/en";
import { workspaceEn, openclawConfigEn, hermesMemoryEn } from "../../tools/locales/en";
import { settingsDataEn, settingsFrameEn, settingsNetworkEn, settingsRoutingEn, settingsSyncEn } from "../../settings/locales/en";
import { sessionManagerEn } from "../../sessions/locales/en";
import { usageEn } from "../../usage/locales/en";
import { mcpPageEn } from "../../mcp/locales/en";
import { skillsPageEn } from "../../skills/locales/en";
import { promptsPageEn } from "../../prompts/locales/en";
import { pluginsPageEn } from "../../plugins/locales/en";
import { startupEn, startupErrorsEn } from "../../app/startup/locales/en";
import { usageScriptEn } from "../../providers/usage/locales/en";
import { authCenterEn } from "../../accounts/locales/en";
import { officialCardsEn } from "../../providers/officialCards/locales/en";
export default inBundleOrder({
  "usageScript": usageScriptEn,
  ...startupEn,
  "deeplink": deeplinkEn,
  "appsPage": appsPageEn, "workspace": workspaceEn, "openclawConfig": openclawConfigEn,
  "sessionManager": sessionManagerEn,
  "usage": usageEn,
  "mcpPage": mcpPageEn,
  "skillsPage": skillsPageEn,
  "pluginsPage": pluginsPageEn,
  "authCenter": authCenterEn,
  "proxy": settingsRoutingEn,
  "prompts": promptsPageEn,
  ...officialCardsEn,
  "providerForm": providerFormEn, "providerPreset": providerPresetEn,
  "iconPicker": iconPickerEn, "endpointTest": endpointTestEn, "universalProvider": universalProviderEn,
  "mode": {
    "pillStack": "{{name}} · {{count}} more with {{models}} models",
    "helpTitle": "How the connection modes differ",
    "help": {"direct": "Direct: the client talks to the provider itself; Tallowby only writes its config.", "route": "Routing: requests go through Tallowby on this machine, which forwards them to the provider you pick (with failover if you turn it on).", "stack": "Aggregation: one default provider plus the models of the providers you add, all offered to the client at once."},
    "aggregationSettings": "Aggregation settings",
    "officialDefaultNote": "If you use an official subscription, set the official account as the default provider.",
    "noteMembers": "Also aggregated: {{names}} ({{count}} models).",
    "noteLeaveStack": "Leaving Aggregation: the other added providers stop showing in the model picker; the list stays saved.",
    "stackSavedRestart": "Saved. Restart {{client}} to apply",
    "stackPickAgain": "Whenever Tallowby rewrites the client config, pick the aggregated model again in the model picker",
    "stackPartial": "Partly written; it will be finished on the next change or when Tallowby restarts",
    "routingSettings": "Routing settings",
    "attachFailed": "{{mode}} couldn't reconnect last time, so {{app}} went back to direct.",
    "retry": "Retry",
    "setDefaultFailed": "Couldn't switch: {{detail}}",
    "defaultWhileRouting": "While routing, the default is the provider you route to. You can pick another one when switching to Aggregation.",
    "byQueue": "by queue",
    "pillLead": {
      "direct": "Direct is active · connected to",
      "route": "Routing is active",
      "stack": "Aggregation is active · default"
    },
    "startRoutingAndUse": "Start routing and use it",
    "none": "none",
    "restartToApply": " Restart {{app}} to apply.",
    "nowRouting": "{{app}} is now routing → {{provider}}.",
    "nowAggregating": "{{app}} now uses Aggregation; requests without a prefix go to {{provider}}.",
    "backToDirectDone": "Back to direct: {{app}} now connects to {{provider}} directly.",
    "backToDirectTitle": "Switch {{app}} from “{{from}}” back to direct?",
    "switchModeTitle": "Switch {{app}} from “{{from}}” to “{{to}}”?",
    "enterRouteTitle": "Use routing for {{app}}?",
    "enterStackTitle": "Use Aggregation for {{app}}?",
    "backToDirectLead": "{{app}} will connect to {{provider}} directly; requests no longer go through Tallowby.",
    "enterRouteLead": "Requests go through Tallowby on this machine first, then to the provider you pick.",
    "enterStackLead": "The default provider takes requests without a prefix.",
    "routeTo": "Route to",
    "officialOption": "{{name}} (official)",
    "noteRewrite": "{{file}} is rewritten to point at Tallowby.",
    "noteRestore": "{{file}} is written back for the provider you connect to.",
    "noteKeepRunning": "Keep Tallowby running while the client uses it; your providers stay saved.",
    "backToDirect": "Back to direct",
    "startRouting": "Start routing",
    "switchToStack": "Switch to Aggregation",
    "startService": "Start service",
    "failover": "Failover",
    "failoverConfirmTitle": "Enable Failover",
    "failoverConfirmBody": "Failover is an advanced feature. Please make sure you understand how it works before enabling.\n\nWe recommend configuring provider priorities in the failover queue first.",
    "failoverConfirmButton": "I understand, enable",
    "failoverOn": "{{app}} failover enabled",
    "failoverOff": "{{app}} failover disabled",
    "operationFailed": "Operation failed: {{detail}}",
    "serviceStartFailed": "Failed to start the routing service: {{detail}}",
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
  "provider": {
    "codexNativeLogin": "The account changes with the current Codex CLI login",
    "terminal": {
      "isolatedCopilot": "This terminal is isolated: Copilot CLI starts with this card's endpoint and model for this terminal only; Copilot's own configuration stays as it is.",
      "agySwitches": "This switches agy's sign-in to {{login}} before it starts; agy stays signed in with that account afterwards.",
      "agyBoundMissing": "The Antigravity account bound to this card is no longer in the Auth Center. Choose another account in the card's settings.",
      "agyUseCurrentLogin": "Use agy's current sign-in for this launch",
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
    "routeOwnsCatalog": "The provider you route to defines its own model catalog, so Codex shows that list instead of Tallowby's aggregated models.",
    "officialModelsBundled": "Codex's official model list couldn't be refreshed; the list bundled with Tallowby is used.",
    "officialModelsUnavailable": "Codex's official model list is unavailable, so the official models may be missing from the model picker.",
    "officialModelsOutdated": "Codex's official model list is out of date; it is refreshed on the next successful sign-in check.",
    "officialModelsReason": {"noLogin": "Codex isn't signed in.", "loginStale": "The Codex sign-in has expired.", "loginIncomplete": "The Codex sign-in is incomplete.", "noVersion": "The Codex version couldn't be determined.", "fetchFailed": "Fetching the model list failed.", "invalidList": "The fetched model list was invalid.", "noCli": "The Codex CLI wasn't found.", "cliFailed": "The Codex CLI failed to list its models.", "nothingUsable": "Nothing usable was found."},
    ...ADDRESS_MIGRATION_IN.en,
    "copilotDefaultLocked": "Copilot's default model belongs to this provider, so it can't be removed or deleted. Pick another provider's model with /model in copilot first.",
    "kimiOfficialDelete": "Remove this official account first, or delete it (with its login) in the Authorization Center.",
    "configureUsage": "Configure usage query",
    "omo": "OMO",
    "omoSlim": "Slim",
    "disable": "Disable",
    "omoDisabled": "OMO disabled",
    "omoDisableFailed": "Failed to disable OMO: {{error}}",
    "hermesManaged": "Managed by Hermes",
    "hermesManagedTitle": "Defined in Hermes' providers: dict. Edit or remove it via Hermes Web UI.",
    "duplicateNativeMissing": "This native V2 provider is missing a package or model definitions and cannot be duplicated directly. Add a package and at least one model before copying it under a new ID.",
    "duplicateNpmMissing": "This provider is missing an npm package or model definitions and cannot be duplicated directly. Specify an npm package and at least one model before copying it as a custom provider.",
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
  "openclaw": {
    "modelsRegistered": "Models have been registered to /model list"
  },
  "hermes": {
    "memory": hermesMemoryEn,
    "webui": {
      "button": "Web UI",
      "openFailed": "Failed to open the Hermes Web UI",
      "offlineTitle": "Hermes Dashboard is not running",
      "offlineMessage": "The Hermes web interface needs the dashboard. Open a terminal and launch it?",
      "launch": "Open terminal & launch",
      "launched": "Started `hermes dashboard` in a terminal.",
      "terminalFailed": "Failed to open terminal"
    }
  },
  "common": {
    "save": "Save",
    "delete": "Delete",
    "close": "Close",
    "loading": "Loading...",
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
  "notifications": {
    "notices": MAKER_NOTICES_IN.en,
    "pluginSyncFailed": "Sync Claude plugin failed",
    "historySplit": "{{count}} sessions from {{previous}} are now read-only",
    "historyOfficial": "the official subscription",
    "historyThirdParty": "third-party providers",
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
      "stateUnavailable": "Could not read Pi's provider configuration",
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
    "manage": "Manage projects",
    "rename": "Rename",
    "renamed": "Project renamed",
    "renameFailed": "Failed to rename project: {{detail}}",
    "deleteTitle": "Delete project",
    "deleteMessage": "Delete the project “{{name}}”? The apps' current configuration is not changed.",
    "deleted": "Project deleted",
    "deleteFailed": "Failed to delete project: {{detail}}",
    "emptyForApp": "nothing for this app",
    "search": "Search projects",
    "new": "New project",
    "nameLabel": "Project name",
    "created": "Project created",
    "createFailed": "Failed to create project: {{detail}}",
    "applied": "Project applied",
    "appliedWithWarnings": "Project applied with {{warningCount}} warning(s):",
    "applyFailed": "Failed to apply project: {{detail}}",
    "empty": "No projects yet",
    "noProject": "No project",
    "none": "No project"
  },
  "nav": {
    "notices": MAKER_NOTICES_IN.en.title,
    "settingsUpdate": "Settings · a new Tallowby version is available",
    "appsUpdates": "Apps · updates available",
    "reauthNeeded": "An account needs to sign in again",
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
  "quota": {
    "notInPlan": "Not in your plan",
    "remainingOfTotal": "{{remaining}} of {{total}} left",
    "extraUsage": "Extra Usage",
    "runToRefresh": "Run the {{tool}} command to refresh your login",
    "signInAgainInAccounts": "Sign in to this account again in Accounts",
    "plans": "{{count}} plans",
    "expand": "Expand",
    "collapse": "Collapse",
    "planUsage": "Plan usage",
    "refresh": "Refresh",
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
  "header": {
    "configDirectory": "Config directory",
    "minimize": "Minimize window",
    "maximize": "Maximize window",
    "restore": "Restore window",
    "close": "Close window",
    "windowControlFailed": "Window control failed: {{error}}",
    "hideFailed": "Save failed, please try again",
    "hideFromSidebar": "Hide from sidebar",
    "installUpgrade": "Install and upgrade",
    "moreActions": "More actions for {{name}}",
    "viewSessions": "View sessions",
    "viewUsage": "View usage for this app"
  },
  "confirm": {
    "unsavedTitle": "Unsaved changes",
    "unsavedMessage": "If you leave, the changes on this editor page will not be saved.",
    "unsavedDiscard": "Discard and leave",
    "unsavedKeep": "Keep editing",
    "removeProvider": "Remove Provider",
    "removeProviderMessage": "Are you sure you want to remove provider \"{{name}}\" from the configuration? Its data stays in Tallowby, and you can add it back at any time.",
    "deleteProvider": "Delete Provider",
    "deleteProviderMessage": "Are you sure you want to delete provider \"{{name}}\"? This action cannot be undone."
  },
  "app": {
    "name": "Tallowby",
    "description": "One place for the providers of your AI coding tools"
  },
  "errors": {
    "crashTitle": "Something went wrong in the interface",
    "crashBody": "An attempt was made to write the error to the application diagnostic log. Reload the interface, and attach the log when opening an issue if the problem continues.",
    "crashReload": "Reload interface",
    ...startupErrorsEn
  },
  "failover": {
    "moved": "{{name}} moved to position {{position}}.",
    "addFailed": "Failed to add to the queue: {{detail}}",
    "removeFailed": "Failed to remove from the queue: {{detail}}"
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
  "omp": {
    "errors": {
      "fileTooLarge": "Oh My Pi configuration exceeds the 1 MiB limit.",
      "externalChange": "Oh My Pi configuration changed outside Tallowby. Refresh and try again.",
      "rollbackConflict": "The database save failed and Oh My Pi configuration changed externally. Restore it by hand.",
      "invalidMcp": "Invalid Oh My Pi MCP JSON. The root and mcpServers must be objects.",
      "invalidYaml": "Invalid Oh My Pi YAML. The root and providers must be mappings.",
      "invalidProvider": "Invalid Oh My Pi provider. Check required fields, API format and field types.",
      "manualEdit": "This YAML uses a layout or construct Tallowby cannot safely edit. Edit models.yml by hand.",
      "duplicateProvider": "This Oh My Pi provider key already exists.",
      "renameProvider": "Oh My Pi provider keys cannot be renamed.",
      "providerMissing": "This Oh My Pi provider is no longer saved.",
      "legacyModelsJson": "Oh My Pi still has a legacy models.json, which omp migrates to models.yml on its next start. Run omp once, then add the provider again."
    }
  },
  "settings": {
    "frame": settingsFrameEn, "network": settingsNetworkEn, "data": settingsDataEn, "sync": settingsSyncEn,
    "importFailed": "Import failed",
    "webdavSync": {
      "autoSyncFailedToast": "Auto sync failed: {{error}}"
    },
    "s3Sync": {
      "autoSyncFailedToast": "S3 auto sync failed: {{error}}"
    },
    ...LANGUAGE_NAMES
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
  },
  "routingSettings": {
    "saveFailed": "Failed to save: {{error}}",
    "saveFailedShort": "Save failed: {{error}}",
    "failedToSave": "Failed to save:",
    "saved": "Routing configuration saved",
    "failoverSaved": "Auto failover config saved",
    "pauseOfficialLogin": "Pause the official login while routing",
    "pauseOfficialLoginHint": "Codex stops using its own sign-in while it goes through Tallowby; requests use the provider you route to.",
    "officialLoginPaused": "Codex official login paused while routing",
    "officialLoginResumed": "Codex official login resumed",
    "failoverInfo": "When the failover queue has multiple providers, the system will try them in priority order when requests fail. When a provider reaches the consecutive failure threshold, the circuit breaker will open and skip it temporarily.",
    "outOfRange": "The following fields are out of valid range: {{fields}}",
    "reset": "Reset",
    "more": "More routing settings",
    "group": {
      "retry": "Retry & Timeout Settings",
      "timeout": "Timeout Settings",
      "circuit": "Circuit Breaker Settings"
    },
    "field": {
      "maxRetries": "Max Retries",
      "circuitFailureThreshold": "Failure Threshold",
      "streamingFirstByteTimeout": "Streaming First Byte Timeout",
      "streamingIdleTimeout": "Streaming Idle Timeout",
      "nonStreamingTimeout": "Non-Streaming Timeout",
      "circuitSuccessThreshold": "Recovery Success Threshold",
      "circuitTimeoutSeconds": "Recovery Wait Time (seconds)",
      "circuitErrorRateThreshold": "Error Rate Threshold (%)",
      "circuitMinRequests": "Minimum Requests"
    },
    "hint": {
      "maxRetries": "Number of retries on request failure (0-10)",
      "circuitFailureThreshold": "Open circuit breaker after this many consecutive failures (recommended: 3-10)",
      "streamingFirstByteTimeout": "Max time to wait for first data chunk, range 1-120s, default 60s",
      "streamingIdleTimeout": "Max interval between data chunks, range 60-600s, 0 to disable (prevents mid-stream stalls)",
      "nonStreamingTimeout": "Total timeout for non-streaming requests, range 60-1200s, default 600s (10 min)",
      "circuitSuccessThreshold": "Close circuit breaker after this many successes in half-open state",
      "circuitTimeoutSeconds": "Wait this long before trying to recover after circuit opens (recommended: 30-120)",
      "circuitErrorRateThreshold": "Open circuit breaker when error rate exceeds this value",
      "circuitMinRequests": "Minimum requests before calculating error rate"
    }
  },
  "codex": {
    "useOwnCatalog": "Use Tallowby's model catalog",
    "catalogAdopted": "Codex now uses Tallowby's model catalog",
    "officialLoginPaused": "Codex official login is paused",
    "resumeOfficialLogin": "Resume official login",
    "subagent": {
      "model": "Sub-agent model",
      "followMain": "Follow the main model",
      "noLongerAggregated": "{{model}} (no longer aggregated)",
      "staleWarning": "{{model}} is no longer aggregated; sub-agents fall back to the main model until you pick another one.",
      "noneYet": "No aggregated models are published yet. Add providers to the aggregation first.",
      "effort": "Sub-agent reasoning effort",
      "modelDefault": "Model default",
      "modelDefaultWith": "Model default ({{effort}})",
      "needsClassicTools": "A sub-agent model only applies while the classic sub-agent tools are on.",
      "classicTools": "Classic sub-agent tools in aggregation",
      "forcedV2": "This Codex version always uses the new multi-agent tools, so the classic tools can't be used."
    },
    "autoReview": {
      "model": "Auto Review model",
      "official": "Official Auto Review (default)",
      "self": "Main model reviews itself (default)"
    },
    "stale": {
      "daemon": "The Codex app server started before the last model list change and still shows the old models.",
      "daemonAuth": "The Codex app server started before the last login change and still uses the old login.",
      "others": "Other Codex windows may still run with the old model list; restart them to see the change.",
      "othersAuth": "Other Codex windows may still use the old login; restart them to pick up the change.",
      "unverified": "Tallowby can't check whether other Codex clients picked up the change.",
      "restartDaemon": "Restart app server",
      "daemonRestarted": "Codex app server restarted",
      "daemonNotRunning": "The Codex app server isn't running; nothing to restart."
    }
  },
  "claudeDesktop": {
    "notice": {
      "unsupported": "This Claude Desktop installation isn't supported, so Tallowby can't configure it.",
      "staleRawModels": "Claude Desktop's configuration lists model names it won't accept; switch the provider again to rewrite them.",
      "missingRouteMappings": "The routed provider has no model mapping for Claude Desktop; add the model mappings in its settings.",
      "noGatewayToken": "Routing is on but Claude Desktop has no gateway token yet; switch the provider again to write it.",
      "baseUrlMismatch": "Claude Desktop connects to {{actual}} instead of {{expected}}; switch the provider again to repair it."
    }
  },
  "agy": {
    "systemConfigOverrides": "A system-wide Antigravity config overrides Tallowby's settings."
  },
});
