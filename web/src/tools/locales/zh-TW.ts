// 繁體中文：OpenClaw 工作區與設定檢視、Hermes 記憶檢視。
export const workspaceZhTW = {
  title: "工作區", openInFileManager: "在檔案管理員中開啟", exists: "檔案已存在", missing: "檔案尚未建立",
  files: {
    AGENTS: "代理指示與規則", SOUL: "代理個性與溝通風格", USER: "使用者資料與偏好",
    IDENTITY: "代理名稱與頭像", TOOLS: "本機工具文件", MEMORY: "長期記憶與決策",
    HEARTBEAT: "心跳執行檢查清單", BOOTSTRAP: "首次執行引導儀式", BOOT: "閘道重新啟動檢查清單",
  },
  dailyFiles: "每日記憶檔案", dailyTitle: "每日記憶", edit: "編輯 {{filename}}", back: "返回", saving: "儲存中...",
  saved: "儲存成功", saveFailed: "儲存失敗", loadFailed: "載入失敗",
  addMemory: "新增記憶", noDaily: "還沒有每日記憶檔案", listFailed: "載入每日記憶檔案失敗",
  searchHint: "在所有每日記憶中全文搜尋。⌘F", searchPlaceholder: "搜尋全部內容...", escToClose: "按 Esc 關閉",
  searching: "搜尋中...", noMatches: "沒有符合搜尋的每日記憶。", matches: "{{count}} 處符合", searchFailed: "搜尋失敗",
  deleteTitle: "刪除每日記憶", deleteMessage: "刪除 {{date}} 的每日記憶？此操作無法復原。",
  deleted: "每日記憶檔案已刪除", deleteFailed: "刪除每日記憶檔案失敗",
};

export const openclawConfigZhTW = {
  title: "設定", tab: { env: "環境變數", tools: "工具權限", agents: "代理設定" },
  warningsTitle: "偵測到 OpenClaw 設定警告",
  warning: {
    invalid_tools_profile: "tools.profile 包含不支援的值。OpenClaw 目前只接受 minimal、coding、messaging 或 full。",
    legacy_agents_timeout: "agents.defaults.timeout 已棄用。儲存代理面板即可將其遷移為 timeoutSeconds。",
    stringified_env_vars: "env.vars 應為物件，但目前的值看起來被字串化或格式錯誤。",
    stringified_env_shell_env: "env.shellEnv 應為物件，但目前的值看起來被字串化或格式錯誤。",
    config_parse_failed: "openclaw.json 無法解析為有效的 JSON5。請先修正該檔案再於此編輯。",
  },
  envHint: "以 JSON 編輯完整的 env 區段。支援 env.vars 與 env.shellEnv 等巢狀物件。",
  envSaved: "環境變數已儲存", envSaveFailed: "儲存環境變數失敗", envLoadFailed: "載入環境變數失敗",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env 不能為空。空物件請使用 {}。",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env 必須是有效的 JSON。",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env 必須是 JSON 物件。",
  },
  profile: "權限設定檔", notSet: "未設定", profiles: { minimal: "最小", coding: "程式設計", messaging: "訊息", full: "完整" },
  unsupportedOption: "{{value}}（不支援）", unsupportedTitle: "偵測到不支援的工具設定檔",
  unsupportedBody: "目前 tools.profile 的值「{{value}}」不在 OpenClaw 支援的清單中。在你選擇新值之前，它會被保留。",
  allowList: "允許清單", denyList: "拒絕清單", addAllow: "新增允許", addDeny: "新增拒絕", toolPattern: "工具名稱或模式",
  toolsSaved: "工具權限已儲存", toolsSaveFailed: "儲存工具權限失敗", toolsLoadFailed: "載入工具權限失敗",
  agentsHint: "管理 openclaw.json 中的 agents.defaults（預設模型、執行參數等）",
  legacyTitle: "偵測到舊版逾時設定", legacyBody: "此設定仍使用 agents.defaults.timeout。在此儲存會將其遷移為 timeoutSeconds。",
  modelSection: "模型設定", defaultModel: "預設模型", defaultModelHint: "從已設定供應商的模型中選擇",
  notConfigured: "{{value}}（未設定）", noModels: "沒有已設定的供應商模型。請先新增一個 OpenClaw 供應商。",
  fallbacks: "備援模型", fallbacksHint: "主要模型無法使用時，依序嘗試備援模型", addFallback: "新增備援模型",
  runtimeSection: "執行參數", workspacePath: "工作區路徑", timeout: "逾時（秒）", contextTokens: "內容 Token 數", maxConcurrent: "最大並行數",
  agentsSaved: "代理設定已儲存", agentsSaveFailed: "儲存代理設定失敗", agentsLoadFailed: "載入代理設定失敗",
};

export const hermesMemoryZhTW = {
  title: "記憶", files: "記憶檔案", unsaved: "有未儲存的變更", adjustLimits: "在 Hermes Web UI 中調整上限",
  kind: {
    memory: { name: "代理記憶", desc: "Hermes 為自己保留的筆記，會寫入它的系統提示詞", placeholder: "專案 acme-web 使用 pnpm 與 Node 22。\n§\n部署透過 GitHub Actions 進行。" },
    user: { name: "使用者輪廓", desc: "Hermes 對你的了解，會寫入 Hermes 的系統提示詞", placeholder: "名稱：octocat。\n§\n偏好簡短回答：先說結論。" },
  },
  enable: "啟用{{name}}", helpTitle: "什麼是{{name}}？", helpBody: "{{desc}}。{{rule}}。", rule: "條目之間以只包含 § 的一行分隔",
  skipped: "重新啟用前，Hermes 會略過此記憶", contentLabel: "{{name}}（{{file}}）內容", readFailed: "讀取記憶檔案失敗",
  remainingLabel: "剩餘字元", remaining: "剩餘 {{remaining}} / {{limit}} 個字元",
  over: "超出上限 {{over}} 個字元——Hermes 下次載入時會截斷",
  enabled: "{{name}}已啟用。Hermes 重新啟動或開始新工作階段時生效。",
  disabled: "{{name}}已停用。Hermes 重新啟動或開始新工作階段時生效。",
  toggleFailed: "切換記憶失敗", saved: "記憶已儲存。Hermes 重新啟動或開始新工作階段時生效。",
  saveFailed: "儲存記憶失敗", noChanges: "沒有未儲存的變更",
};
