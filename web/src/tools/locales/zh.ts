// 简体中文：OpenClaw 工作区与配置视图、Hermes 记忆视图。
export const workspaceZh = {
  title: "工作区", openInFileManager: "在文件管理器中打开", exists: "文件已存在", missing: "文件尚未创建",
  files: {
    AGENTS: "智能体指令与规则", SOUL: "智能体个性与沟通风格", USER: "用户资料与偏好",
    IDENTITY: "智能体名称与头像", TOOLS: "本地工具文档", MEMORY: "长期记忆与决策",
    HEARTBEAT: "心跳运行检查清单", BOOTSTRAP: "首次运行引导仪式", BOOT: "网关重启检查清单",
  },
  dailyFiles: "每日记忆文件", dailyTitle: "每日记忆", edit: "编辑 {{filename}}", back: "返回", saving: "保存中...",
  saved: "保存成功", saveFailed: "保存失败", loadFailed: "加载失败",
  addMemory: "添加记忆", noDaily: "还没有每日记忆文件", listFailed: "加载每日记忆文件失败",
  searchHint: "在所有每日记忆中全文搜索。⌘F", searchPlaceholder: "搜索全部内容...", escToClose: "按 Esc 关闭",
  searching: "搜索中...", noMatches: "没有与搜索匹配的每日记忆。", matches: "{{count}} 处匹配", searchFailed: "搜索失败",
  deleteTitle: "删除每日记忆", deleteMessage: "删除 {{date}} 的每日记忆？此操作无法撤销。",
  deleted: "每日记忆文件已删除", deleteFailed: "删除每日记忆文件失败",
};

export const openclawConfigZh = {
  title: "配置", tab: { env: "环境变量", tools: "工具权限", agents: "智能体配置" },
  warningsTitle: "检测到 OpenClaw 配置警告",
  warning: {
    invalid_tools_profile: "tools.profile 包含不受支持的值。OpenClaw 目前只接受 minimal、coding、messaging 或 full。",
    legacy_agents_timeout: "agents.defaults.timeout 已弃用。保存智能体面板即可将其迁移为 timeoutSeconds。",
    stringified_env_vars: "env.vars 应为对象，但当前值看起来被字符串化或格式错误。",
    stringified_env_shell_env: "env.shellEnv 应为对象，但当前值看起来被字符串化或格式错误。",
    config_parse_failed: "openclaw.json 无法解析为有效的 JSON5。请先修复该文件再在此编辑。",
  },
  envHint: "以 JSON 编辑完整的 env 部分。支持 env.vars 和 env.shellEnv 等嵌套对象。",
  envSaved: "环境变量已保存", envSaveFailed: "保存环境变量失败", envLoadFailed: "加载环境变量失败",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env 不能为空。空对象请使用 {}。",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env 必须是有效的 JSON。",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env 必须是 JSON 对象。",
  },
  profile: "权限配置", notSet: "未设置", profiles: { minimal: "最小", coding: "编程", messaging: "消息", full: "完整" },
  unsupportedOption: "{{value}}（不受支持）", unsupportedTitle: "检测到不受支持的工具配置",
  unsupportedBody: "当前 tools.profile 的值“{{value}}”不在 OpenClaw 支持的列表中。在你选择新值之前，它会被保留。",
  allowList: "允许列表", denyList: "拒绝列表", addAllow: "添加允许", addDeny: "添加拒绝", toolPattern: "工具名称或模式",
  toolsSaved: "工具权限已保存", toolsSaveFailed: "保存工具权限失败", toolsLoadFailed: "加载工具权限失败",
  agentsHint: "管理 openclaw.json 中的 agents.defaults（默认模型、运行参数等）",
  legacyTitle: "检测到旧版超时设置", legacyBody: "此配置仍在使用 agents.defaults.timeout。在此保存会将其迁移为 timeoutSeconds。",
  modelSection: "模型配置", defaultModel: "默认模型", defaultModelHint: "从已配置供应商的模型中选择",
  notConfigured: "{{value}}（未配置）", noModels: "没有已配置的供应商模型。请先添加一个 OpenClaw 供应商。",
  fallbacks: "备用模型", fallbacksHint: "主模型不可用时，按顺序尝试备用模型", addFallback: "添加备用模型",
  runtimeSection: "运行参数", workspacePath: "工作区路径", timeout: "超时（秒）", contextTokens: "上下文 Token 数", maxConcurrent: "最大并发数",
  agentsSaved: "智能体配置已保存", agentsSaveFailed: "保存智能体配置失败", agentsLoadFailed: "加载智能体配置失败",
};

export const hermesMemoryZh = {
  title: "记忆", files: "记忆文件", unsaved: "有未保存的更改", adjustLimits: "在 Hermes Web UI 中调整上限",
  kind: {
    memory: { name: "智能体记忆", desc: "Hermes 为自己保留的笔记，会写入它的系统提示词", placeholder: "项目 acme-web 使用 pnpm 和 Node 22。\n§\n部署通过 GitHub Actions 进行。" },
    user: { name: "用户画像", desc: "Hermes 对你的了解，会写入 Hermes 的系统提示词", placeholder: "姓名：octocat。\n§\n偏好简短回答：先说结论。" },
  },
  enable: "启用{{name}}", helpTitle: "什么是{{name}}？", helpBody: "{{desc}}。{{rule}}。", rule: "条目之间用只包含 § 的一行分隔",
  skipped: "重新启用前，Hermes 会跳过此记忆", contentLabel: "{{name}}（{{file}}）内容", readFailed: "读取记忆文件失败",
  remainingLabel: "剩余字符", remaining: "剩余 {{remaining}} / {{limit}} 个字符",
  over: "超出上限 {{over}} 个字符——Hermes 下次加载时会截断",
  enabled: "{{name}}已启用。Hermes 重启或开始新会话时生效。",
  disabled: "{{name}}已停用。Hermes 重启或开始新会话时生效。",
  toggleFailed: "切换记忆失败", saved: "记忆已保存。Hermes 重启或开始新会话时生效。",
  saveFailed: "保存记忆失败", noChanges: "没有未保存的更改",
};
