// Every command the interface calls, as thin wrappers grouped by subject. Each wrapper invokes
// exactly one command with its arguments under their exact keys, in the order the method takes
// them, and hands the result back unchanged. A key marked "?" is left out when the caller has no
// value; one marked "~" is sent as null when absent or empty.
import { invoke, type Channel } from "../../shell/bridge";
import { bind } from "./bind";


export const providersApi = {
  getAll: bind("get_providers", ["app"]),
  getCurrent: bind("get_current_provider", ["app"]),
  add: bind("add_provider", ["provider", "app", "addToLive", "editorSave?"]),
  update: bind("update_provider", ["provider", "app", "originalId", "editorSave?"]),
  getEditorView: bind("get_provider_editor_view", ["app", "settingsConfig", "category?", "providerId?", "meta?"]),
  delete: bind("delete_provider", ["id", "app"]),
  getUnreadable: bind("get_unreadable_providers", ["app"]),
  addToLiveConfig: bind("add_provider_to_live_config", ["id", "app"]),
  removeFromLiveConfig: bind("remove_provider_from_live_config", ["id", "app"]),
  switch: bind("switch_provider", ["id", "app"]),
  importDefault: bind("import_default_config", ["app"]),
  importClaudeDesktopFromClaude: bind("import_claude_desktop_providers_from_claude", []),
  ensureClaudeDesktopOfficialProvider: bind("ensure_claude_desktop_official_provider", []),
  ensureGrokBuildOfficialProvider: bind("ensure_grokbuild_official_provider", []),
  getClaudeDesktopStatus: bind("get_claude_desktop_status", []),
  getClaudeDesktopDefaultRoutes: bind("get_claude_desktop_default_routes", []),
  updateTrayMenu: bind("update_tray_menu", []),
  updateSortOrder: bind("update_providers_sort_order", ["updates", "app"]),
  openTerminal: bind("open_provider_terminal", ["providerId", "app", "cwd", "skipPermissions", "extraArgs?", "agyUseCurrentLogin?"]),
  importOpenCodeFromLive: bind("import_opencode_providers_from_live", []),
  getOpenCodeLiveProviderIds: bind("get_opencode_live_provider_ids", []),
  importZCodeFromLive: bind("import_zcode_providers_from_live", []),
  getZCodeLiveProviderIds: bind("get_zcode_live_provider_ids", []),
  getOpenCodeDefaultModel: bind("get_opencode_default_model", []),
  setOpenCodeDefaultModel: bind("set_opencode_default_model", ["model"]),
  getOpenClawLiveProviderIds: bind("get_openclaw_live_provider_ids", []),
  getHermesLiveProviderIds: bind("get_hermes_live_provider_ids", []),
  importOpenClawFromLive: bind("import_openclaw_providers_from_live", []),
  importHermesFromLive: bind("import_hermes_providers_from_live", []),
  getWorkBuddyModelOwners: bind("workbuddy_model_owners", []),
};

export const universalProvidersApi = {
  getAll: bind("get_universal_providers", []),
  upsert: bind("upsert_universal_provider", ["provider"]),
  delete: bind("delete_universal_provider", ["id"]),
  sync: bind("sync_universal_provider", ["id"]),
};

export const proxyApi = {
  startProxyServer: bind("start_proxy_server", []),
  stopProxyServer: bind("stop_proxy_server", []),
  stopProxyWithRestore: bind("stop_proxy_with_restore", []),
  getProxyStatus: bind("get_proxy_status", []),
  getProxyTakeoverStatus: bind("get_proxy_takeover_status", []),
  setProxyTakeoverForApp: (appType: string, enabled: boolean, stack = false, route?: string | null) =>
    invoke("set_proxy_takeover_for_app", { appType, enabled, stack: stack === true, route: route ?? null }),
  setProxyRoute: bind("set_proxy_route", ["appType", "providerId"]),
  getAppMode: bind("get_app_mode", ["appType"]),
  takeStartupAttachFailures: bind("take_startup_attach_failures", []),
  exitProxyAppsInMode: bind("exit_proxy_apps_in_mode", ["stack"]),
  getProxyStack: bind("get_proxy_stack", ["appType"]),
  setProxyStackMember: bind("set_proxy_stack_member", ["appType", "providerId", "enabled"]),
  adoptCodexStackCatalog: bind("adopt_codex_stack_catalog", []),
  restartCodexAppServerDaemon: bind("restart_codex_app_server_daemon", []),
  acknowledgeCodexStaleClients: bind("acknowledge_codex_stale_clients", []),
  getGlobalProxyConfig: bind("get_global_proxy_config", []),
  updateGlobalProxyConfig: bind("update_global_proxy_config", ["config"]),
  getProxyClientHost: bind("get_proxy_client_host", []),
  setProxyClientHost: bind("set_proxy_client_host", ["host"]),
  getProxyConfigForApp: bind("get_proxy_config_for_app", ["appType"]),
  updateProxyConfigForApp: bind("update_proxy_config_for_app", ["config"]),
  getPricingModelSource: bind("get_pricing_model_source", ["appType"]),
  setPricingModelSource: bind("set_pricing_model_source", ["appType", "value"]),
};

export const failoverApi = {
  getProviderHealth: bind("get_provider_health", ["providerId", "appType"]),
  getFailoverQueue: bind("get_failover_queue", ["appType"]),
  addToFailoverQueue: bind("add_to_failover_queue", ["appType", "providerId"]),
  removeFromFailoverQueue: bind("remove_from_failover_queue", ["appType", "providerId"]),
  getAutoFailoverEnabled: bind("get_auto_failover_enabled", ["appType"]),
  setAutoFailoverEnabled: bind("set_auto_failover_enabled", ["appType", "enabled"]),
};

export const settingsApi = {
  get: bind("get_settings", []),
  save: bind("save_settings", ["settings"]),
  hasCodexUnifyHistoryBackup: bind("has_codex_unify_history_backup", []),
  codexForcesMultiAgentV2: bind("codex_forces_multi_agent_v2", []),
  getCodexSessionCompression: bind("get_codex_session_compression", []),
  setCodexSessionCompression: bind("set_codex_session_compression", ["enabled"]),
  getCodexSessionsDiskUsage: bind("get_codex_sessions_disk_usage", []),
  restoreCodexUnifiedHistory: bind("restore_codex_unified_history", []),
  restart: bind("restart_app", []),
  installUpdateAndRestart: bind("install_update_and_restart", ["version?"]),
  getAutoUpdateStatus: bind("get_auto_update_status", []),
  downloadAppUpdate: bind("download_app_update", []),
  checkUpdates: bind("check_for_updates", []),
  openPortableUpdateDownload: bind("open_portable_update_download", ["version"]),
  isPortable: bind("is_portable_mode", []),
  getConfigDir: bind("get_config_dir", ["app", "qoderEdition?"]),
  getConfigStatus: bind("get_config_status", ["app"]),
  isDesktopAppInstalled: bind("is_desktop_app_installed", ["app"]),
  getAgyDesktopStatus: bind("get_agy_desktop_status", []),
  getAgyAdminGatewayPath: bind("get_agy_admin_gateway_path", []),
  openConfigFolder: bind("open_config_folder", ["app"]),
  pickDirectory: bind("pick_directory", ["defaultPath"]),
  selectConfigDirectory: bind("pick_directory", ["defaultPath"]),
  openAppConfigFolder: bind("open_app_config_folder", []),
  revealAppLogFile: bind("reveal_app_log_file", []),
  getAppConfigDirOverride: bind("get_app_config_dir_override", []),
  setAppConfigDirOverride: bind("set_app_config_dir_override", ["path"]),
  applyClaudePluginConfig: bind("apply_claude_plugin_config", ["official"]),
  applyClaudeOnboardingSkip: bind("apply_claude_onboarding_skip", []),
  clearClaudeOnboardingSkip: bind("clear_claude_onboarding_skip", []),
  saveFileDialog: bind("save_file_dialog", ["defaultName"]),
  openFileDialog: bind("open_file_dialog", []),
  exportConfigToFile: bind("export_config_to_file", ["filePath"]),
  importConfigFromFile: bind("import_config_from_file", ["filePath"]),
  webdavTestConnection: bind("webdav_test_connection", ["settings", "preserveEmptyPassword"]),
  webdavSyncUpload: bind("webdav_sync_upload", ["allowPlaintextOverwrite"]),
  webdavSyncDownload: bind("webdav_sync_download", []),
  webdavSyncSaveSettings: bind("webdav_sync_save_settings", [
    "settings",
    "passwordTouched",
    "encryptionKeyTouched",
  ]),
  webdavSyncClearSettings: bind("webdav_sync_clear_settings", []),
  webdavSyncFetchRemoteInfo: bind("webdav_sync_fetch_remote_info", []),
  s3TestConnection: bind("s3_test_connection", ["settings", "preserveEmptyPassword"]),
  s3SyncUpload: bind("s3_sync_upload", ["allowPlaintextOverwrite"]),
  s3SyncDownload: bind("s3_sync_download", []),
  s3SyncSaveSettings: bind("s3_sync_save_settings", [
    "settings",
    "passwordTouched",
    "encryptionKeyTouched",
  ]),
  s3SyncClearSettings: bind("s3_sync_clear_settings", []),
  s3SyncFetchRemoteInfo: bind("s3_sync_fetch_remote_info", []),
  syncCurrentProvidersLive: bind("sync_current_providers_live", []),
  openExternal: bind("open_external", ["url"]),
  setAutoLaunch: bind("set_auto_launch", ["enabled"]),
  getToolVersions: bind("get_tool_versions", ["tools", "wslShellByTool"]),
  runToolLifecycleAction: bind("run_tool_lifecycle_action", ["tools", "action", "wslShellByTool", "uninstallPlan"]),
  prepareToolUninstall: bind("prepare_tool_uninstall", ["tool", "wslShellByTool"]),
  probeToolInstallations: bind("probe_tool_installations", ["tools"]),
  listToolInstallations: bind("list_tool_installations", ["tools"]),
  getRectifierConfig: bind("get_rectifier_config", []),
  setRectifierConfig: bind("set_rectifier_config", ["config"]),
  getOptimizerConfig: bind("get_optimizer_config", []),
  setOptimizerConfig: bind("set_optimizer_config", ["config"]),
  getPrivacyFilterConfig: bind("get_privacy_filter_config", []),
  setPrivacyFilterConfig: bind("set_privacy_filter_config", ["config"]),
  getLogConfig: bind("get_log_config", []),
  setLogConfig: bind("set_log_config", ["config"]),
};

export const backupsApi = {
  createDbBackup: bind("create_db_backup", []),
  listDbBackups: bind("list_db_backups", []),
  restoreDbBackup: bind("restore_db_backup", ["filename"]),
  // The damage the back end found while running, until a restore succeeds; null when none.
  getDatabaseDamage: bind("get_database_damage", []),
  renameDbBackup: bind("rename_db_backup", ["oldFilename", "newName"]),
  deleteDbBackup: bind("delete_db_backup", ["filename"]),
  listBackupLocations: bind("list_backup_locations", []),
  deleteBackupLocation: bind("delete_backup_location", ["id"]),
  revealBackupLocation: bind("reveal_backup_location", ["id"]),
};

export const usageApi = {
  query: bind("queryProviderUsage", ["providerId", "app"]),
  testScript: bind("testUsageScript", ["providerId", "app", "scriptCode", "timeout", "apiKey", "baseUrl", "accessToken", "userId", "templateType"]),
  getUsageSummary: bind("get_usage_summary", ["startDate", "endDate", "appType", "providerName", "model"]),
  getSessionUsageSummary: bind("get_session_usage_summary", ["appType", "sessionId"]),
  getUsageSummaryByApp: bind("get_usage_summary_by_app", ["startDate", "endDate", "providerName", "model"]),
  getUsageTrends: bind("get_usage_trends", ["startDate", "endDate", "appType", "providerName", "model"]),
  getUsageFirstDate: bind("get_usage_first_date", ["appType", "providerName", "model"]),
  getProviderStats: bind("get_provider_stats", ["startDate", "endDate", "appType", "providerName", "model"]),
  getModelStats: bind("get_model_stats", ["startDate", "endDate", "appType", "providerName", "model"]),
  getRequestLogs: bind("get_request_logs", ["filters", "page", "pageSize"]),
  getRequestDetail: bind("get_request_detail", ["requestId"]),
  getModelPricing: bind("get_model_pricing", []),
  updateModelPricing: bind("update_model_pricing", ["modelId", "displayName", "inputCost", "outputCost", "cacheReadCost", "cacheCreationCost"]),
  updateModelPricingBatch: bind("update_model_pricing_batch", ["entries"]),
  getModelsDevSyncConfig: bind("get_models_dev_sync_config", []),
  saveModelsDevSyncConfig: bind("save_models_dev_sync_config", ["config"]),
  recordModelsDevSyncResult: bind("record_models_dev_sync_result", ["syncedAt", "error"]),
  deleteModelPricing: bind("delete_model_pricing", ["modelId"]),
  syncSessionUsage: bind("sync_session_usage", []),
  getSessionUsageLastSync: bind("get_session_usage_last_sync", []),
  rebuildCodexUsage: bind("rebuild_codex_usage", []),
  fetchExchangeRates: bind("fetch_exchange_rates", []),
};

export const subscriptionApi = {
  getQuota: bind("get_subscription_quota", ["tool"]),
  getCodexOauthQuota: bind("get_codex_oauth_quota", ["accountId"]),
  getXaiOauthQuota: bind("get_xai_oauth_quota", ["accountId"]),
  getClaudeAccountQuota: bind("get_claude_account_quota", ["accountId"]),
  getClaudeDefaultPlan: bind("get_claude_default_plan", []),
  getAgyAccountQuota: bind("agy_account_quota", ["accountId", "force?"]),
  getAgyAccountLastQuota: bind("agy_account_last_quota", ["accountId"]),
  getCodingPlanQuota: bind("get_coding_plan_quota", ["baseUrl", "apiKey", "accessKeyId", "secretAccessKey", "codingPlanProvider", "teamOrganizationId", "teamProjectId"]),
  getBalance: bind("get_balance", ["baseUrl", "apiKey"]),
};

export const sessionsApi = {
  list: bind("list_sessions", []),
  syncContentIndex: bind("sync_session_index", []),
  searchContent: (query: string, providerIds: string[], signal?: AbortSignal) =>
    searchSessionContent(query, providerIds, signal),
  clearContentIndex: bind("clear_session_index", []),
  getMessages: bind("get_session_messages", ["providerId", "sourcePath"]),
  streamMessages: (providerId: string, sourcePath: string, onChunk: Channel) =>
    invoke("stream_session_messages", { providerId, sourcePath, onChunk }),
  getBlockContent: bind("get_session_block_content", ["providerId", "sourcePath", "contentRef", "offset", "limit"]),
  getImage: bind("get_session_image", ["providerId", "sourcePath", "image"]),
  exportMarkdown: bind("export_session_markdown", ["defaultName", "content"]),
  delete: (item: { providerId: string; sessionId: string; sourcePath: string }) =>
    invoke("delete_session", { providerId: item.providerId, sessionId: item.sessionId, sourcePath: item.sourcePath }),
  deleteMany: bind("delete_sessions", ["items"]),
  launchTerminal: (o: { command: string; cwd?: string | null; customConfig?: unknown }) =>
    invoke("launch_session_terminal", { command: o.command, cwd: o.cwd ?? null, customConfig: o.customConfig ?? null }),
};

export const profilesApi = {
  list: bind("list_profiles", []),
  create: bind("create_profile", ["name", "scope"]),
  update: bind("update_profile", ["id", "name", "resnapshot", "scope"]),
  delete: bind("delete_profile", ["id"]),
  apply: bind("apply_profile", ["id", "scope"]),
  clearCurrent: bind("clear_current_profile", ["scope"]),
};

export const deeplinkApi = {
  peekPendingDeeplink: bind("peek_pending_deeplink", []),
  ackPendingDeeplink: bind("ack_pending_deeplink", ["id"]),
  mergeDeeplinkConfig: bind("merge_deeplink_config", ["request"]),
  fetchDeeplinkIcon: bind("fetch_deeplink_icon", ["url"]),
  importFromDeeplink: bind("import_from_deeplink_unified", ["request"]),
};

export const openclawApi = {
  getDefaultModel: bind("get_openclaw_default_model", []),
  setDefaultModel: bind("set_openclaw_default_model", ["model"]),
  getModelCatalog: bind("get_openclaw_model_catalog", []),
  setModelCatalog: bind("set_openclaw_model_catalog", ["catalog"]),
  getAgentsDefaults: bind("get_openclaw_agents_defaults", []),
  setAgentsDefaults: bind("set_openclaw_agents_defaults", ["defaults"]),
  getEnv: bind("get_openclaw_env", []),
  setEnv: bind("set_openclaw_env", ["env"]),
  getTools: bind("get_openclaw_tools", []),
  setTools: bind("set_openclaw_tools", ["tools"]),
  scanHealth: bind("scan_openclaw_config_health", []),
  getLiveProvider: bind("get_openclaw_live_provider", ["providerId"]),
};

export const hermesApi = {
  getModelConfig: bind("get_hermes_model_config", []),
  openWebUI: bind("open_hermes_web_ui", ["path~"]),
  launchDashboard: bind("launch_hermes_dashboard", []),
  getMemory: bind("get_hermes_memory", ["kind"]),
  setMemory: bind("set_hermes_memory", ["kind", "content"]),
  getMemoryLimits: bind("get_hermes_memory_limits", []),
  setMemoryEnabled: bind("set_hermes_memory_enabled", ["kind", "enabled"]),
};

export const piApi = {
  getCurrentState: (app: "pi" | "omp" = "pi") =>
    invoke(app === "omp" ? "get_omp_current_state" : "get_pi_current_state"),
  updateProviderUsageScript: bind("update_pi_provider_usage_script", ["app", "id", "usageScript"]),
  getSessionDiscovery: bind("get_pi_session_discovery", []),
};

export const omoApi = {
  readLocalFile: bind("read_omo_local_file", []),
  getCurrentOmoProviderId: bind("get_current_omo_provider_id", []),
  disableCurrentOmo: bind("disable_current_omo", []),
};

export const omoSlimApi = {
  readLocalFile: bind("read_omo_slim_local_file", []),
  getCurrentProviderId: bind("get_current_omo_slim_provider_id", []),
  disableCurrent: bind("disable_current_omo_slim", []),
};

export const qoderAuthApi = {
  getAuthStatus: bind("get_qoder_auth_status", []),
  importCurrentAccount: bind("import_current_qoder_account", []),
  startLogin: bind("start_qoder_login", ["accountId~"]),
  pollLogin: bind("poll_qoder_login", ["flowId"]),
  cancelLogin: bind("cancel_qoder_login", ["flowId"]),
  useAccount: bind("use_qoder_account", ["accountId"]),
  deleteAccount: bind("delete_qoder_account", ["accountId"]),
  setDefaultModel: bind("set_qoder_default_model", ["providerId", "model~"]),
};

export const kimiOauthApi = {
  status: bind("kimi_oauth_status", ["identify"]),
  start: bind("kimi_oauth_start", ["region", "accountId~"]),
  poll: bind("kimi_oauth_poll", ["flowId"]),
  cancel: bind("kimi_oauth_cancel", ["flowId"]),
  remove: bind("kimi_oauth_remove", ["accountId"]),
  quota: bind("kimi_oauth_quota", ["accountId"]),
  models: bind("kimi_oauth_models", ["accountId"]),
  useAccount: bind("kimi_oauth_use_account", ["accountId"]),
};

export const dshAccountApi = {
  accountStatus: bind("dsh_account_status", ["remote"]),
  accountSignOut: bind("dsh_account_sign_out", []),
  loginStart: bind("dsh_account_login_start", []),
  loginPoll: bind("dsh_account_login_poll", ["flowId"]),
  loginCancel: bind("dsh_account_login_cancel", ["flowId"]),
};

export const copilotVscodeApi = {
  targets: bind("get_copilot_vscode_targets", []),
  sync: bind("sync_copilot_vscode", []),
  status: bind("get_copilot_vscode_sync_status", []),
};

export const providerEndpointsApi = {
  getLiveProviderSettings: bind("read_live_provider_settings", ["app"]),
  testApiEndpoints: bind("test_api_endpoints", ["urls", "timeoutSecs?"]),
  getCustomEndpoints: bind("get_custom_endpoints", ["app", "providerId"]),
  addCustomEndpoint: bind("add_custom_endpoint", ["app", "providerId", "url"]),
  removeCustomEndpoint: bind("remove_custom_endpoint", ["app", "providerId", "url"]),
};

export const customIconsApi = {
  list: bind("get_custom_icons", []),
  add: bind("add_custom_icon", ["name", "data"]),
  rename: bind("rename_custom_icon", ["id", "name"]),
  remove: bind("delete_custom_icon", ["id"]),
};

export const promptsApi = {
  getPrompts: bind("get_prompts", ["app"]),
  upsertPrompt: bind("upsert_prompt", ["app", "id", "prompt"]),
  deletePrompt: bind("delete_prompt", ["app", "id"]),
  enablePrompt: bind("enable_prompt", ["app", "id"]),
  importFromFile: bind("import_prompt_from_file", ["app"]),
  getCurrentFileContent: bind("get_current_prompt_file_content", ["app"]),
  getFileLocation: bind("get_prompt_file_location", ["app"]),
  getPiPromptFile: bind("get_pi_prompt_file", ["kind"]),
  replacePiPromptFile: bind("replace_pi_prompt_file", ["kind", "expectedRevision", "content"]),
  deletePiPromptFile: bind("delete_pi_prompt_file", ["kind", "expectedRevision"]),
  listPiPromptTemplates: bind("list_pi_prompt_templates", []),
  upsertPiPromptTemplate: bind("upsert_pi_prompt_template", ["slug", "originalSlug~", "expectedRevision", "content"]),
  deletePiPromptTemplate: bind("delete_pi_prompt_template", ["slug", "expectedRevision"]),
};

export const mcpApi = {
  startConnectivityChecks: (serverIds: string[], onResult: Channel) =>
    invoke("start_mcp_connectivity_checks", { serverIds, onResult }),
  cancelConnectivityChecks: bind("cancel_mcp_connectivity_checks", ["batchId"]),
  getAllServers: bind("get_mcp_servers", []),
  getUnreadableServers: bind("get_unreadable_mcp_servers", []),
  upsertUnifiedServer: bind("upsert_mcp_server", ["server"]),
  deleteUnifiedServer: bind("delete_mcp_server", ["id"]),
  toggleApp: bind("toggle_mcp_app", ["serverId", "app", "enabled"]),
  importFromApps: bind("import_mcp_from_apps", []),
  resyncToApps: bind("resync_mcp_to_apps", ["apps~"]),
};

export const skillsApi = {
  getInstalled: bind("get_installed_skills", []),
  refreshLocalMetadata: bind("refresh_local_skill_metadata", []),
  getBackups: bind("get_skill_backups", []),
  deleteBackup: bind("delete_skill_backup", ["backupId"]),
  installUnified: bind("install_skill_unified", ["skill", "currentApp"]),
  uninstallUnified: bind("uninstall_skill_unified", ["id"]),
  restoreBackup: bind("restore_skill_backup", ["backupId", "currentApp"]),
  toggleApp: bind("toggle_skill_app", ["id", "app", "enabled"]),
  scanUnmanaged: bind("scan_unmanaged_skills", []),
  importFromApps: bind("import_skills_from_apps", ["imports"]),
  discoverAvailable: bind("discover_available_skills", ["forceRefresh"]),
  discoverRepo: bind("discover_repo_skills", ["owner", "name"]),
  checkUpdates: bind("check_skill_updates", []),
  resyncToApps: bind("resync_skills_to_apps", []),
  updateSkill: bind("update_skill", ["id"]),
  migrateStorage: bind("migrate_skill_storage", ["target"]),
  getTallowbySkillsDir: bind("get_tallowby_skills_dir", []),
  openTallowbySkillsDir: bind("open_tallowby_skills_dir", []),
  openSkillDir: bind("open_skill_dir", ["directory"]),
  searchSkillsSh: bind("search_skills_sh", ["query", "limit", "offset"]),
  getRepos: bind("get_skill_repos", []),
  addRepo: bind("add_skill_repo", ["repo"]),
  removeRepo: bind("remove_skill_repo", ["owner", "name"]),
  getRepoTokens: bind("get_skill_repo_tokens", []),
  setRepoToken: bind("set_skill_repo_token", ["host", "token"]),
  deleteRepoToken: bind("delete_skill_repo_token", ["host"]),
  openZipFileDialog: bind("open_zip_file_dialog", []),
  installFromZip: bind("install_skills_from_zip", ["filePath", "currentApp"]),
};

export const workspaceApi = {
  readFile: bind("read_workspace_file", ["filename"]),
  writeFile: bind("write_workspace_file", ["filename", "content"]),
  listDailyMemoryFiles: bind("list_daily_memory_files", []),
  readDailyMemoryFile: bind("read_daily_memory_file", ["filename"]),
  writeDailyMemoryFile: bind("write_daily_memory_file", ["filename", "content"]),
  deleteDailyMemoryFile: bind("delete_daily_memory_file", ["filename"]),
  searchDailyMemoryFiles: bind("search_daily_memory_files", ["query"]),
  openDirectory: bind("open_workspace_directory", ["subdir"]),
};

export const pluginsApi = {
  listInstalled: bind("list_installed_plugins", ["app"]),
  listCatalog: bind("list_plugin_catalog", ["app"]),
  listMarketplaces: bind("list_plugin_marketplaces", ["app"]),
  install: bind("install_plugin", ["app", "id"]),
  uninstall: bind("uninstall_plugin", ["app", "id"]),
  setEnabled: bind("set_plugin_enabled", ["app", "id", "enabled"]),
  update: bind("update_plugin", ["app", "id"]),
  addMarketplace: bind("add_plugin_marketplace", ["app", "source"]),
  removeMarketplace: bind("remove_plugin_marketplace", ["app", "name"]),
  refreshMarketplaces: bind("refresh_plugin_marketplaces", ["app"]),
};

export const trayPanelApi = {
  state: bind("tray_panel_state", []),
  placement: bind("tray_panel_placement", []),
  layout: bind("tray_panel_layout", ["layout"]),
  hide: bind("tray_panel_hide", []),
  action: bind("tray_panel_action", ["id"]),
};

export const authApi = {
  authStartLogin: bind("auth_start_login", ["authProvider", "githubDomain~", "targetAccountId~", "loginMethod?"]),
  authPollForAccount: bind("auth_poll_for_account", ["authProvider", "deviceCode", "githubDomain~"]),
  authCancelLogin: bind("auth_cancel_login", ["authProvider", "deviceCode"]),
  authGetStatus: bind("auth_get_status", ["authProvider"]),
  authRemoveAccount: bind("auth_remove_account", ["authProvider", "accountId"]),
  authSetDefaultAccount: bind("auth_set_default_account", ["authProvider", "accountId"]),
  authLogout: bind("auth_logout", ["authProvider"]),
  authRemoveLockedAccounts: bind<{ removed?: number }>("auth_remove_locked_accounts", []),
  agyAccountOpenLoginTerminal: bind("agy_account_open_login_terminal", []),
  agyAccountOpenDesktop: bind("agy_account_open_desktop", []),
  agyAccountSubmitPaste: bind("agy_account_submit_paste", ["flowId", "value"]),
  agyAccountImportCurrent: bind("agy_account_import_current", []),
  workbuddyAccountLiveState: bind("workbuddy_account_live_state", []),
  workbuddyAccountImportCurrent: bind("workbuddy_account_import_current", []),
  workbuddyAccountPrepareNewLogin: bind("workbuddy_account_prepare_new_login", ["reauthAccountId~"]),
  workbuddyAccountOpenApp: bind("workbuddy_account_open_app", []),
  workbuddyAccountQuota: bind("workbuddy_account_quota", ["accountId", "force"]),
  codebuddyAccountLive: bind("codebuddy_account_live", []),
  codebuddyAccountImportCurrent: bind("codebuddy_account_import_current", []),
  codebuddyAccountOpenLoginTerminal: bind("codebuddy_account_open_login_terminal", []),
  codebuddyAccountQuota: bind("codebuddy_account_quota", ["accountId", "lang", "force"]),
  codebuddyAccountSwitchProvider: bind("codebuddy_account_switch_provider", ["providerId"]),
  claudeAccountSubmitPaste: bind("claude_account_submit_paste", ["flowId", "pasted"]),
  getClaudeLoginSwitch: bind("get_claude_login_switch", []),
};

export const shellApi = {
  copilotGetModels: bind("copilot_get_models", []),
  copilotGetUsage: bind("copilot_get_usage", []),
  copilotCliSignedInAccount: bind("copilot_cli_signed_in_account", []),
  copilotGetModelsForAccount: bind("copilot_get_models_for_account", ["accountId"]),
  copilotGetUsageForAccount: bind("copilot_get_usage_for_account", ["accountId"]),
  checkEnvConflicts: bind("check_env_conflicts", ["app"]),
  deleteEnvVars: bind("delete_env_vars", ["conflicts"]),
  takeTrayNavigation: bind("take_tray_navigation", []),
  trayAppPageSeen: bind("tray_app_page_seen", ["appType"]),
  checkAppUpdateAvailable: bind("check_app_update_available", []),
  fetchModelsDev: bind("fetch_models_dev", []),
  streamCheckProvider: bind("stream_check_provider", ["appType", "providerId"]),
  copyTextToClipboard: bind("copy_text_to_clipboard", ["text"]),
  getQuillmarkNotices: bind("get_quillmark_notices", []),
  getMigrationResult: bind("get_migration_result", []),
  getSkillsMigrationResult: bind("get_skills_migration_result", []),
  takeStartupNotices: bind("take_startup_notices", []),
  installUpdateAndRestart: bind("install_update_and_restart", ["version?"]),
  openExternal: bind("open_external", ["url"]),
  openAppConfigFolder: bind("open_app_config_folder", []),
  setWindowTheme: bind("set_window_theme", ["theme"]),
  getInitError: bind("get_init_error", []),
};

export const modelsApi = {
  getQuillmarkCodexGroups: bind("get_quillmark_codex_groups", ["site"]),
  fetchModelsForConfig: bind("fetch_models_for_config", ["baseUrl", "apiKey", "isFullUrl", "modelsUrl", "customUserAgent", "apiFormat?", "requestHeaders?", "includeNonChatModels?"]),
  getAgyModels: bind("get_agy_models", ["apiKey~", "baseUrl~"]),
  getOpencodeModels: bind("get_opencode_models", []),
  getCodexOauthModels: bind("get_codex_oauth_models", ["accountId~"]),
  getXaiOauthModels: bind("get_xai_oauth_models", ["accountId~"]),
};

export const networkApi = {
  getGlobalProxyUrl: bind("get_global_proxy_url", []),
  setGlobalProxyUrl: bind("set_global_proxy_url", ["url"]),
  testProxyUrl: bind("test_proxy_url", ["url"]),
  scanLocalProxies: bind("scan_local_proxies", []),
  diagnoseIp: bind("diagnose_ip", ["url"]),
};
export const sessionBrowserApi = {
  revealSessionPath: bind("reveal_session_path", ["path"]),
  openExternal: bind("open_external", ["url"]),
};

export const CANCELLED = "cancelled";

// A random version-4 identifier: the platform's own when it has one, else from 16 random bytes.
export function randomUuid(): string {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  if (!c?.getRandomValues) throw new Error("crypto API not available - please update your operating system");
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// One search per call, cancellable: a signal set before the start never reaches the back end;
// one set while the search runs sends exactly one cancel with the same request id, and the
// call fails as cancelled even when a result arrives.
export async function searchSessionContent(query: string, providerIds: string[], signal?: AbortSignal) {
  if (signal?.aborted) throw new DOMException(CANCELLED, "AbortError");
  const requestId = randomUuid();
  let cancelled = false;
  const onAbort = () => {
    cancelled = true;
    invoke("cancel_session_content_search", { requestId }).catch((e) =>
      console.warn("[sessions] cancel failed", e),
    );
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  try {
    const result = await invoke("search_session_content", { query, providerIds, requestId });
    if (cancelled) throw new DOMException(CANCELLED, "AbortError");
    return result;
  } catch (e) {
    if (cancelled) throw new DOMException(CANCELLED, "AbortError");
    throw e;
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }
}

// Every group, for the check that the wrappers cover the back end's table.
export const allApis = {
  providersApi, universalProvidersApi, proxyApi, failoverApi, settingsApi, backupsApi, usageApi,
  subscriptionApi, sessionsApi, profilesApi, deeplinkApi, openclawApi, hermesApi, piApi, omoApi,
  omoSlimApi, qoderAuthApi, kimiOauthApi, dshAccountApi, copilotVscodeApi, providerEndpointsApi,
  customIconsApi, promptsApi, mcpApi, skillsApi, workspaceApi, pluginsApi, trayPanelApi, authApi,
  shellApi, modelsApi, networkApi, sessionBrowserApi,
};
