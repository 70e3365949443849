// Simplified Chinese texts of the interface.
import { ADDRESS_MIGRATION, LANGUAGE_NAMES, MAKER_NOTICES } from "./core/kept";
import { providerFormZh, providerPresetZh, iconPickerZh, endpointTestZh, universalProviderZh } from "../../providers/form/locale.zh";
import { deeplinkZh } from "../../deeplink/locales/zh";
import { appsPageZh } from "../../apps/locales/zh";
import { workspaceZh, openclawConfigZh, hermesMemoryZh } from "../../tools/locales/zh";
import { settingsFrameZh, settingsRoutingZh, settingsNetworkZh, settingsDataZh, settingsSyncZh } from "../../settings/locales/zh";
import { sessionManagerZh } from "../../sessions/locales/zh";
import { usageZh } from "../../usage/locales/zh";
import { mcpPageZh } from "../../mcp/locales/zh";
import { skillsPageZh } from "../../skills/locales/zh";
import { promptsPageZh } from "../../prompts/locales/zh";
import { pluginsPageZh } from "../../plugins/locales/zh";
import { startupZh, startupErrorsZh } from "../../app/startup/locales/zh";
import { usageScriptZh } from "../../providers/usage/locales/zh";
import { authCenterZh } from "../../accounts/locales/zh";
import { officialCardsZh } from "../../providers/officialCards/locales/zh";
export default {
  "usageScript": usageScriptZh,
  ...startupZh,
  "deeplink": deeplinkZh,
  "appsPage": appsPageZh, "workspace": workspaceZh, "openclawConfig": openclawConfigZh,
  "sessionManager": sessionManagerZh,
  "usage": usageZh,
  "mcpPage": mcpPageZh, "skillsPage": skillsPageZh, "pluginsPage": pluginsPageZh, "authCenter": authCenterZh,
  "proxy": settingsRoutingZh,
  "prompts": promptsPageZh,
  ...officialCardsZh,
  "providerForm": providerFormZh, "providerPreset": providerPresetZh,
  "iconPicker": iconPickerZh, "endpointTest": endpointTestZh, "universalProvider": universalProviderZh,
  "mode": {
    "pillStack": "{{name}} · 另外 {{count}} 个，共 {{models}} 个模型",
    "helpTitle": "连接模式有什么区别",
    "help": {"direct": "直连：客户端自己连接供应商；Tallowby 只写入它的配置。", "route": "路由：请求先经过本机的 Tallowby，再转发到你选择的供应商（开启后支持故障转移）。", "stack": "聚合：一个默认供应商，加上你添加的供应商的模型，一起提供给客户端。"},
    "aggregationSettings": "聚合设置",
    "officialDefaultNote": "如果使用官方订阅，请把官方账号设为默认供应商。",
    "noteMembers": "同时聚合：{{names}}（{{count}} 个模型）。",
    "noteLeaveStack": "离开聚合：其他已添加的供应商不再出现在模型选择器中；列表会保留。",
    "stackSavedRestart": "已保存。重启 {{client}} 后生效",
    "stackPickAgain": "每当 Tallowby 改写客户端配置后，请在模型选择器中重新选择聚合模型",
    "stackPartial": "只写入了一部分；会在下次更改或 Tallowby 重启时完成",
    "routingSettings": "路由设置",
    "attachFailed": "上次{{mode}}未能重新连接，{{app}} 已回到直连。",
    "retry": "重试",
    "setDefaultFailed": "无法切换：{{detail}}",
    "defaultWhileRouting": "路由时，默认供应商就是你路由到的供应商。切换到聚合时可以另选。",
    "byQueue": "按队列",
    "pillLead": {
      "direct": "直连使用中 · 已连接",
      "stack": "聚合使用中 · 默认",
      "route": "路由使用中"
    },
    "startRoutingAndUse": "开始路由并使用",
    "none": "无",
    "restartToApply": " 重启 {{app}} 后生效。",
    "nowRouting": "{{app}} 已开始路由 → {{provider}}。",
    "nowAggregating": "{{app}} 已使用聚合；不带前缀的请求发往 {{provider}}。",
    "backToDirectDone": "已回到直连：{{app}} 现在直接连接 {{provider}}。",
    "backToDirectTitle": "把 {{app}} 从“{{from}}”切回直连？",
    "switchModeTitle": "把 {{app}} 从“{{from}}”切换到“{{to}}”？",
    "enterRouteTitle": "为 {{app}} 开启路由？",
    "enterStackTitle": "为 {{app}} 使用聚合？",
    "backToDirectLead": "{{app}} 将直接连接 {{provider}}；请求不再经过 Tallowby。",
    "enterRouteLead": "请求先经过本机的 Tallowby，再发往你选择的供应商。",
    "enterStackLead": "不带前缀的请求由默认供应商处理。",
    "routeTo": "路由到",
    "officialOption": "{{name}}（官方）",
    "noteRewrite": "{{file}} 会被改写为指向 Tallowby。",
    "noteRestore": "{{file}} 会按你连接的供应商写回。",
    "noteKeepRunning": "客户端使用期间请保持 Tallowby 运行；你的供应商都会保留。",
    "backToDirect": "回到直连",
    "startRouting": "开始路由",
    "switchToStack": "切换到聚合",
    "startService": "启动服务",
    "failover": "故障转移",
    "failoverConfirmTitle": "开启故障转移",
    "failoverConfirmBody": "故障转移是高级功能，请在了解其工作方式后再开启。\n\n建议先在故障转移队列中配置供应商优先级。",
    "failoverConfirmButton": "我已了解，开启",
    "failoverOn": "{{app}} 故障转移已开启",
    "failoverOff": "{{app}} 故障转移已关闭",
    "operationFailed": "操作失败：{{detail}}",
    "serviceStartFailed": "启动路由服务失败：{{detail}}",
    "active": "使用中",
    "connectionMode": "连接模式",
    "name": {
      "direct": "直连",
      "route": "路由",
      "stack": "聚合"
    },
    "backToDirectAndUse": "回到直连并使用",
    "currentDefault": "当前默认",
    "defaultAfterSwitch": "切换后的默认",
    "defaultProvider": "默认供应商",
    "defaultAfterSwitching": "切换到聚合后的默认供应商",
    "directProviderCantDelete": "离开路由时会切回此供应商，因此不能删除。请先在直连页对其他供应商选择“回到直连并使用”。",
    "inUse": "使用中",
    "needsRouting": "需要路由",
    "needsRoutingCantDirect": "需要路由：{{reason}}；无法直连。",
    "needsRoutingTitle": "{{provider}} 需要路由",
    "needsRoutingLead": "{{provider}}：{{reason}}。如果直接切换过去，{{app}} 将无法使用它。",
    "switchAnyway": "仍然直连切换",
    "noDefault": "还没有默认供应商，切换到聚合时再选择。",
    "notInQueue": "未在队列中（{{count}}）",
    "officialNoQueue": "官方账号不能加入故障转移队列：它们使用客户端自己的登录，无法与其他供应商轮换。",
    "officialOnlyDefault": "官方账号只能作为默认供应商，不能加入聚合。",
    "officialRefused": "本地路由开启时不能切换到官方供应商。通过路由使用官方 API 可能导致账号被封。",
    "queueAdd": "加入队列",
    "queueRemove": "移出队列",
    "queueEmpty": "队列为空，请从下方添加供应商。",
    "queueHelpTitle": "故障转移队列",
    "queueHelpBody": "请求先发往第一个供应商；多次失败后转到下一个。可用上移/下移或拖动来调整顺序。",
    "queueTitle": "队列 · 按优先级（{{count}}）",
    "reason": {
      "anthropic": "使用 Anthropic Messages API 格式",
      "copilot": "把 GitHub Copilot 用作 Claude 供应商",
      "desktopMapping": "使用模型映射（Claude Desktop 只接受 Claude 模型名）",
      "fullUrl": "开启了完整 URL 连接模式",
      "generic": "需要本地路由处理请求",
      "managedOauth": "使用托管 OAuth 登录（令牌由本地路由注入）",
      "openaiChat": "使用 OpenAI Chat API 格式",
      "openaiResponses": "使用 OpenAI Responses API 格式"
    },
    "routeHere": "路由到这里",
    "routing": "路由中",
    "routeRemembered": "已保存供应商 {{provider}}，客户端通过路由或聚合连接时使用。",
    "routeSwitched": "路由已切换到 {{provider}}，新请求将使用此供应商。",
    "routeTargetSet": "路由目标已设为 {{provider}}。",
    "serviceDown": "{{app}} 处于{{mode}}模式，但路由服务未运行，请求会失败。",
    "stackDefaultSet": "聚合默认已设为 {{provider}}。已选的聚合模型仍使用各自的供应商。",
    "stackSaved": "已保存，{{client}} 立即生效",
    "stackSaveFailed": "保存聚合模型失败：{{error}}",
    "switchNeedsRouting": "此供应商{{reason}}，需要路由服务才能正常工作。请先开启路由。",
    "unroutable": {
      "official": "官方订阅不经过路由；回到直连模式后可用。",
      "agyNoKey": "没有 API 密钥的卡片只能直连。",
      "agyCa": "带自定义 CA 证书的卡片只能直连：路由不会把你的证书用于上游。",
      "stack": "官方订阅不能用于聚合。"
    },
    "usedWhenDirect": "直连时使用",
    "usedWhenDirectTitle": "离开路由模式时会切回此供应商",
    "viewingOther": "你正在查看“{{view}}”。{{app}} 当前为{{active}}。"
  },
  "provider": {
    "terminal": {
      "title": "在哪个文件夹打开终端？",
      "lead": "终端会在你选择的文件夹中打开，并用“{{name}}”的设置启动 {{app}}。",
      "isolated": "此终端是隔离的：它使用本卡片自己的设置，不改动工具的配置。",
      "noFolder": "尚未选择文件夹",
      "chooseFolder": "选择文件夹…",
      "change": "更改…",
      "recent": "最近",
      "removeRecent": "从最近列表移除",
      "skipPermissions": "跳过权限确认",
      "extraArgs": "额外参数（可选）",
      "extraHint": "附加在启动命令之后，仅对本终端有效。用空格分隔；包含空格的值请加引号。",
      "open": "打开终端",
      "opened": "终端已打开",
      "openFailed": "打开终端失败",
      "button": "用此供应商打开终端",
      "buttonIsolated": "用此供应商打开终端（隔离）",
      "needsRouting": "此卡片只能通过路由使用：终端会直接连接它的地址，得不到路由提供的凭据和格式转换。请先开启路由，再直接在终端中运行客户端",
      "addFirst": "请先把此供应商添加到 Copilot，终端才能选择它的模型。"
    },
    "routeOwnsCatalog": "路由到的供应商自带模型目录，因此 Codex 显示该目录，而不是 Tallowby 的聚合模型。",
    "officialModelsBundled": "无法刷新 Codex 官方模型列表，正在使用 Tallowby 内置的列表。",
    "officialModelsUnavailable": "Codex 官方模型列表不可用，模型选择器中可能缺少官方模型。",
    "officialModelsOutdated": "Codex 官方模型列表已过期，会在下次登录检查成功后刷新。",
    "officialModelsReason": {"noLogin": "Codex 未登录。", "loginStale": "Codex 登录已过期。", "loginIncomplete": "Codex 登录信息不完整。", "noVersion": "无法确定 Codex 版本。", "fetchFailed": "获取模型列表失败。", "invalidList": "获取到的模型列表无效。", "noCli": "未找到 Codex CLI。", "cliFailed": "Codex CLI 列出模型失败。", "nothingUsable": "没有找到可用的内容。"},
    ...ADDRESS_MIGRATION,
    "copilotDefaultLocked": "Copilot 的默认模型属于此供应商，因此不能移除或删除。请先在 copilot 中用 /model 选择其他供应商的模型。",
    "kimiOfficialDelete": "请先移除此官方账号，或在授权中心删除它（连同登录）。",
    "configureUsage": "配置用量查询",
    "omo": "OMO",
    "omoSlim": "Slim",
    "disable": "停用",
    "omoDisabled": "OMO 已停用",
    "omoDisableFailed": "停用 OMO 失败：{{error}}",
    "hermesManaged": "由 Hermes 管理",
    "hermesManagedTitle": "定义在 Hermes 的 providers: 字典中。请通过 Hermes Web UI 编辑或移除。",
    "duplicateNativeMissing": "此原生 V2 供应商缺少包或模型定义，无法直接复制。请先添加包和至少一个模型，再以新 ID 复制。",
    "duplicateNpmMissing": "此供应商缺少 npm 包或模型定义，无法直接复制。请先指定 npm 包和至少一个模型，再复制为自定义供应商。",
    "addFailed": "添加供应商失败：{{error}}",
    "addProvider": "添加供应商",
    "addToConfig": "添加",
    "addedHelpTitle": "已添加",
    "addedHelpBody": "已添加的供应商都会写入 {{app}} 的配置；在 {{app}} 内选择模型。",
    "addedToConfig": "已添加到配置",
    "closeSearch": "关闭供应商搜索",
    "connectivityCheck": "连通性检查",
    "default": "默认",
    "defaultCantRemove": "默认供应商不能移除，请先把其他供应商设为默认。",
    "defaultModelChip": "默认模型 {{model}}",
    "defaultModelFailed": "设置默认模型失败",
    "defaultModelSet": "已设为默认模型",
    "delete": "删除",
    "dragToReorder": "拖动排序",
    "duplicate": "复制",
    "editName": "编辑 {{name}}",
    "editorViewNote": "切换供应商只替换密钥、端点和模型；插件和其他设置保留在配置文件中，对每个供应商生效",
    "enable": "启用",
    "importCurrent": "导入当前配置",
    "importFromClaude": "从 Claude Code 导入已有供应商",
    "importedDefault": "已将当前配置导入为默认供应商",
    "inUseCantDelete": "正在使用的供应商不能删除，请先切换到其他供应商。",
    "moreActions": "{{name}} 的更多操作",
    "moveUp": "上移 {{name}}",
    "moveDown": "下移 {{name}}",
    "noModels": "未配置模型",
    "noProviders": "还没有供应商",
    "noSearchResults": "没有匹配的供应商。",
    "noneAdded": "还没有添加供应商。",
    "notConfigured": "未配置官网",
    "official": "官方",
    "openLinkFailed": "打开链接失败",
    "readIdsFailed": "无法从配置中读取供应商标识，请修复配置后重试",
    "removeFailed": "无法移除供应商",
    "removeFromConfig": "移除",
    "removedFromConfig": "已从配置中移除",
    "removedFrom": {
      "pi": "已从 Pi 移除",
      "omp": "已从 Oh My Pi 移除"
    },
    "enabledIn": {
      "pi": "已在 Pi 中启用",
      "omp": "已在 Oh My Pi 中启用"
    },
    "enableFailed": {
      "pi": "无法在 Pi 中启用此供应商",
      "omp": "无法在 Oh My Pi 中启用此供应商"
    },
    "liveReadFailed": "无法读取 {{app}} 的配置文件",
    "liveReadFailedHint": "在修复配置文件之前，添加或移除供应商都会失败。",
    "searchEsc": "按 Esc 关闭",
    "searchHint": "匹配供应商名称、备注、官网和 API 地址。",
    "searchLabel": "搜索供应商",
    "searchPlaceholder": "搜索名称、备注或网址...",
    "searchTooltip": "搜索供应商（{{shortcut}}）",
    "sectionAdded": "已添加 · {{count}}",
    "sectionAvailable": "可添加 · {{count}}",
    "setAsDefault": "设为默认",
    "sortUpdateFailed": "更新排序失败",
    "sortUpdated": "排序已更新",
    "switch": "切换"
  },
  "openclaw": {
    "modelsRegistered": "模型已注册到 /model 列表"
  },
  "hermes": {
    "memory": hermesMemoryZh,
    "webui": {
      "button": "Web UI",
      "openFailed": "打开 Hermes Web UI 失败",
      "offlineTitle": "Hermes Dashboard 未运行",
      "offlineMessage": "Hermes 网页界面需要 dashboard。要打开终端并启动它吗？",
      "launch": "打开终端并启动",
      "launched": "已在终端中启动 `hermes dashboard`。",
      "terminalFailed": "打开终端失败"
    }
  },
  "common": {
    "save": "保存",
    "delete": "删除",
    "close": "关闭",
    "loading": "加载中...",
    "cancel": "取消",
    "confirm": "确认",
    "clear": "清除",
    "copy": "复制",
    "remove": "移除",
    "unknown": "未知",
    "justNow": "刚刚",
    "minutesAgo": "{{count}} 分钟前",
    "hoursAgo": "{{count}} 小时前",
    "daysAgo": "{{count}} 天前",
    "notAvailable": "此版本暂不提供。"
  },
  "notifications": {
    "notices": MAKER_NOTICES,
    "pluginSyncFailed": "同步 Claude 插件失败",
    "historySplit": "{{previous}}的 {{count}} 个会话现在为只读",
    "historyOfficial": "官方订阅",
    "historyThirdParty": "第三方供应商",
    "addFailed": "添加供应商失败：{{error}}",
    "providerAdded": "供应商已添加",
    "deleteSuccess": "供应商已删除",
    "deleteFailed": "删除供应商失败：{{error}}",
    "backfillFailed": "切换成功，但未能把改动写回上一个供应商",
    "codexAuthCleanupFailed": "切换成功，但无法删除 auth.json——官方登录凭据仍在磁盘上；请从 Codex 配置目录删除 auth.json",
    "omoCleanupFailed": "切换成功，但无法删除另一个 OMO 变体的配置文件（OMO / OMO Slim），OpenCode 可能同时加载两者；请从 OpenCode 配置目录删除它",
    "codexHistorySplit": {
      "migrationFailed": "迁移旧会话失败：{{error}}。Tallowby 会在下次启动时重试。",
      "migrationFinished": "已迁移 {{count}} 个旧会话。重启 Codex 即可继续这些会话。"
    },
    "proxyOfficialWarning": "{{name}} 是官方供应商；通过本地代理使用可能导致账号受限。",
    "proxyLoopbackHijacked": "{{app}} 正在把请求发往 {{origin}}，而不是 Tallowby 的路由服务。",
    "switchFailedTitle": "切换失败",
    "switchFailed": "切换失败：{{error}}",
    "switchSuccess": "切换成功！",
    "switchRestartCodex": "切换成功，重启客户端后生效。",
    "switchRestartGemini": "切换成功，重启 Gemini CLI 后生效。",
    "switchRestartGrok": "切换成功，重启 Grok Build 后生效。",
    "switchRestartDesktop": "切换成功，重启 Claude Desktop 后生效。",
    "switchAgy": "已切换。新的 agy 会话立即使用；Antigravity 桌面应用需重启后生效"
  },
  "pi": {
    "current": {
      "stateUnavailable": "无法读取 Pi 的供应商配置",
      "stateUnavailableHint": "在 Tallowby 能读取 Pi 的供应商配置之前，无法更改供应商。"
    },
    "form": {
      "providerKeyDuplicate": "已存在使用此键的 Pi 供应商。"
    },
    "provider": {
      "writeConflict": "Pi 的 models.json 在 Tallowby 之外被修改，请刷新后重试。"
    }
  },
  "profiles": {
    "manage": "管理项目",
    "rename": "重命名",
    "renamed": "项目已重命名",
    "renameFailed": "重命名项目失败：{{detail}}",
    "deleteTitle": "删除项目",
    "deleteMessage": "删除项目“{{name}}”？应用当前的配置不会改变。",
    "deleted": "项目已删除",
    "deleteFailed": "删除项目失败：{{detail}}",
    "emptyForApp": "此应用无内容",
    "search": "搜索项目",
    "new": "新建项目",
    "nameLabel": "项目名称",
    "created": "项目已创建",
    "createFailed": "创建项目失败：{{detail}}",
    "applied": "项目已应用",
    "appliedWithWarnings": "项目已应用，有 {{warningCount}} 条警告：",
    "applyFailed": "应用项目失败：{{detail}}",
    "empty": "还没有项目",
    "noProject": "无项目",
    "none": "不使用项目"
  },
  "nav": {
    "notices": "站长通知",
    "settingsUpdate": "设置 · 有新的 Tallowby 版本",
    "appsUpdates": "应用 · 有可用更新",
    "reauthNeeded": "有账号需要重新登录",
    "mainNavigation": "主导航",
    "skipToContent": "跳到主要内容",
    "collapseSidebar": "收起侧边栏",
    "expandSidebar": "展开侧边栏",
    "back": "返回",
    "settings": "设置",
    "mcp": "MCP",
    "skills": "技能",
    "skillsDiscovery": "技能",
    "plugins": "插件",
    "prompts": "提示词",
    "sessions": "会话",
    "auth": "账号",
    "usage": "用量",
    "apps": "应用",
    "appsTitle": "应用：安装、升级、选择在侧边栏显示哪些",
    "workspace": "工作区",
    "openclawConfig": "配置",
    "hermesMemory": "记忆",
    "providers": "供应商",
    "section": {
      "general": "通用",
      "appConfig": "应用配置",
      "routing": "本地路由",
      "network": "网络",
      "data": "数据",
      "about": "关于"
    },
    "badgeRouting": "路由",
    "badgeAggregation": "聚合",
    "needsAttention": "需要处理",
    "today": "今日 {{value}}",
    "todayRequests": "{{value}} 次",
    "todayHit": "命中 {{value}}"
  },
  "quota": {
    "plans": "{{count}} 个套餐",
    "expand": "展开",
    "collapse": "收起",
    "planUsage": "套餐用量",
    "refresh": "刷新",
    "allLimits": "全部限额",
    "showAllLimits": "显示全部限额",
    "balance": "余额 {{value}}",
    "clickToQuery": "点击刷新以查询额度",
    "creditsText": "点数 ≈ {{usd}}",
    "creditsDetail": "点数余额 {{balance}} · 按 API 价格约 {{usd}} · 仅在限额用完后使用",
    "expires": "{{date}} 到期",
    "noExpiry": "不过期",
    "inTime": "{{time}} 后",
    "lineUsedUp": "{{label}} 已用完",
    "lineLeft": "{{label}} 剩余 {{value}}%",
    "lineUsed": "{{label}} 已用 {{value}}%",
    "valueLeft": "剩余 {{value}}%",
    "valueUsed": "已用 {{value}}%",
    "usedUp": "已用完",
    "planExpired": "套餐已过期",
    "queryFailed": "查询失败",
    "refreshPending": "令牌待刷新",
    "signInExpired": "登录已过期",
    "unavailable": "额度不可用",
    "total": "总计：",
    "used": "已用：",
    "resetsLeft": "剩余重置次数：{{count}}",
    "resetsValue": "剩余 {{count}}",
    "resetsShort": "重置 {{count}}",
    "resetsDetail": "剩余限额重置次数：{{count}} · 下次到期 {{date}}",
    "resetsDetailNoExpiry": "剩余限额重置次数：{{count}} · 不过期",
    "resetsTitle": "已保存的限额重置",
    "resetsOpen": "查看 {{count}} 次重置各自的到期时间",
    "resetsIn": "{{time}} 后重置",
    "updated": "更新于 {{time}}",
    "clickToCheck": "点击重新检查"
  },
  "header": {
    "configDirectory": "配置目录",
    "minimize": "最小化窗口",
    "maximize": "最大化窗口",
    "restore": "还原窗口",
    "close": "关闭窗口",
    "windowControlFailed": "窗口操作失败：{{error}}",
    "hideFailed": "保存失败，请重试",
    "hideFromSidebar": "从侧边栏隐藏",
    "installUpgrade": "安装与升级",
    "moreActions": "{{name}} 的更多操作",
    "viewSessions": "查看会话",
    "viewUsage": "查看此应用的用量"
  },
  "confirm": {
    "unsavedTitle": "有未保存的更改",
    "unsavedMessage": "如果离开，此编辑页上的更改将不会保存。",
    "unsavedDiscard": "放弃并离开",
    "unsavedKeep": "继续编辑",
    "removeProvider": "移除供应商",
    "removeProviderMessage": "确定要从配置中移除供应商“{{name}}”吗？数据仍保留在 Tallowby 中，可随时重新添加。",
    "deleteProvider": "删除供应商",
    "deleteProviderMessage": "确定要删除供应商“{{name}}”吗？此操作无法撤销。"
  },
  "app": {
    "name": "Tallowby",
    "description": "集中管理 AI 编程工具的供应商"
  },
  "errors": {
    "crashTitle": "界面出错了",
    "crashBody": "已尝试把错误写入应用诊断日志。请重新加载界面；如果问题持续，提交问题时请附上日志。",
    "crashReload": "重新加载界面",
    ...startupErrorsZh
  },
  "failover": {
    "moved": "{{name}} 已移到第 {{position}} 位。",
    "addFailed": "加入队列失败：{{detail}}",
    "removeFailed": "移出队列失败：{{detail}}"
  },
  "health": {
    "operational": "正常",
    "degraded": "降级",
    "circuitOpen": "已熔断"
  },
  "kimi": {
    "error": {
      "defaultModelInUse": "该模型是 Kimi Code 的默认模型，请先在 Kimi Code 中选择其他默认模型。",
      "secondaryModelInUse": "该模型是 Kimi Code 的副模型，请先在 Kimi Code 中更新副模型选择。"
    }
  },
  "settings": {
    "frame": settingsFrameZh, "network": settingsNetworkZh, "data": settingsDataZh, "sync": settingsSyncZh,
    "importFailed": "导入失败",
    "webdavSync": {
      "autoSyncFailedToast": "自动同步失败：{{error}}"
    },
    "s3Sync": {
      "autoSyncFailedToast": "S3 自动同步失败：{{error}}"
    },
    ...LANGUAGE_NAMES
  },
  "streamCheck": {
    "operational": "{{providerName}} 可访问（{{responseTimeMs}}ms）",
    "degraded": "{{providerName}} 可访问但较慢（{{responseTimeMs}}ms）",
    "failed": "{{providerName}} 无法访问：{{message}}",
    "error": "{{providerName}} 检查出错：{{error}}",
    "hint": {
      "blocked": "请求被拦截。请检查你与供应商之间的防火墙或代理。",
      "refused": "连接被拒绝。请检查端口以及服务是否在运行。",
      "timeout": "请求超时。请检查网络或稍后重试。",
      "dns": "无法解析域名。请检查地址中的域名是否有误，并检查网络和 DNS。",
      "tls": "安全连接失败。请检查证书和 https 地址。",
      "other": "无法建立连接（DNS / 连接 / TLS / 超时）。请检查 base_url 和网络。"
    }
  },
  "unreadableEntry": {
    "title": "“{{name}}”无法读取",
    "hint": "它可能由更新版本的 Tallowby 保存。已存数据原样保留，无法编辑或启用；升级即可恢复，也可以删除它。",
    "deleteTitle": "删除无法读取的条目",
    "deleteMessage": "删除“{{name}}”？只会删除这条 Tallowby 记录，应用自己的配置文件不会改变。"
  },
  "routingSettings": {
    "saveFailed": "保存失败：{{error}}",
    "saveFailedShort": "保存失败：{{error}}",
    "failedToSave": "保存失败：",
    "saved": "路由配置已保存",
    "failoverSaved": "故障转移配置已保存",
    "pauseOfficialLogin": "路由时暂停官方登录",
    "pauseOfficialLoginHint": "Codex 经过 Tallowby 时不再使用自己的登录；请求使用路由到的供应商。",
    "officialLoginPaused": "路由时已暂停 Codex 官方登录",
    "officialLoginResumed": "已恢复 Codex 官方登录",
    "failoverInfo": "当故障转移队列中有多个供应商时，请求失败后系统会按优先级依次尝试。当某个供应商达到连续失败阈值时，熔断器会打开并暂时跳过它。",
    "outOfRange": "以下字段超出有效范围：{{fields}}",
    "reset": "重置",
    "more": "更多路由设置",
    "group": {
      "retry": "重试与超时设置",
      "timeout": "超时设置",
      "circuit": "熔断器设置"
    },
    "field": {
      "maxRetries": "最大重试次数",
      "circuitFailureThreshold": "失败阈值",
      "streamingFirstByteTimeout": "流式首字节超时",
      "streamingIdleTimeout": "流式空闲超时",
      "nonStreamingTimeout": "非流式超时",
      "circuitSuccessThreshold": "恢复成功阈值",
      "circuitTimeoutSeconds": "恢复等待时间（秒）",
      "circuitErrorRateThreshold": "错误率阈值（%）",
      "circuitMinRequests": "最小请求数"
    },
    "hint": {
      "maxRetries": "请求失败时的重试次数（0-10）",
      "circuitFailureThreshold": "连续失败达到此次数后打开熔断器（建议 3-10）",
      "streamingFirstByteTimeout": "等待首个数据块的最长时间，范围 1-120 秒，默认 60 秒",
      "streamingIdleTimeout": "数据块之间的最长间隔，范围 60-600 秒，0 表示关闭（防止流中途卡住）",
      "nonStreamingTimeout": "非流式请求的总超时，范围 60-1200 秒，默认 600 秒（10 分钟）",
      "circuitSuccessThreshold": "半开状态下成功达到此次数后关闭熔断器",
      "circuitTimeoutSeconds": "熔断器打开后等待这么久再尝试恢复（建议 30-120）",
      "circuitErrorRateThreshold": "错误率超过此值时打开熔断器",
      "circuitMinRequests": "计算错误率前的最少请求数"
    }
  },
  "codex": {
    "useOwnCatalog": "使用 Tallowby 的模型目录",
    "catalogAdopted": "Codex 现在使用 Tallowby 的模型目录",
    "officialLoginPaused": "Codex 官方登录已暂停",
    "resumeOfficialLogin": "恢复官方登录",
    "subagent": {
      "model": "子代理模型",
      "followMain": "跟随主模型",
      "noLongerAggregated": "{{model}}（已不在聚合中）",
      "staleWarning": "{{model}} 已不在聚合中；在选择其他模型之前，子代理会回退到主模型。",
      "noneYet": "还没有发布聚合模型。请先把供应商加入聚合。",
      "effort": "子代理推理强度",
      "modelDefault": "模型默认",
      "modelDefaultWith": "模型默认（{{effort}}）",
      "needsClassicTools": "子代理模型只在经典子代理工具开启时生效。",
      "classicTools": "聚合中使用经典子代理工具",
      "forcedV2": "此版本的 Codex 总是使用新的多代理工具，无法使用经典工具。"
    },
    "autoReview": {
      "model": "Auto Review 模型",
      "official": "官方 Auto Review（默认）",
      "self": "主模型自行审查（默认）"
    },
    "stale": {
      "daemon": "Codex 应用服务器在上次模型列表更改之前启动，仍显示旧的模型。",
      "daemonAuth": "Codex 应用服务器在上次登录更改之前启动，仍使用旧的登录。",
      "others": "其他 Codex 窗口可能仍在使用旧的模型列表；重启它们即可看到更改。",
      "othersAuth": "其他 Codex 窗口可能仍在使用旧的登录；重启它们即可生效。",
      "unverified": "Tallowby 无法检查其他 Codex 客户端是否已应用更改。",
      "restartDaemon": "重启应用服务器",
      "daemonRestarted": "Codex 应用服务器已重启",
      "daemonNotRunning": "Codex 应用服务器没有运行，无需重启。"
    }
  },
  "claudeDesktop": {
    "notice": {
      "unsupported": "不支持此 Claude Desktop 安装，Tallowby 无法配置它。",
      "staleRawModels": "Claude Desktop 的配置中有它不接受的模型名；请重新切换供应商以改写。",
      "missingRouteMappings": "路由到的供应商没有 Claude Desktop 的模型映射；请在其设置中添加模型映射。",
      "noGatewayToken": "已开启路由，但 Claude Desktop 还没有网关令牌；请重新切换供应商以写入。",
      "baseUrlMismatch": "Claude Desktop 连接的是 {{actual}}，而不是 {{expected}}；请重新切换供应商以修复。"
    }
  },
  "agy": {
    "systemConfigOverrides": "系统级的 Antigravity 配置覆盖了 Tallowby 的设置。"
  },
};
