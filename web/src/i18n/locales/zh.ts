// Simplified Chinese texts of the interface.
export default {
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
  "app": {
    "name": "Tallowby",
    "description": "集中管理 AI 编程工具的供应商"
  },
  "common": {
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
  "confirm": {
    "removeProvider": "移除供应商",
    "removeProviderMessage": "确定要从配置中移除供应商“{{name}}”吗？数据仍保留在 Tallowby 中，可随时重新添加。",
    "deleteProvider": "删除供应商",
    "deleteProviderMessage": "确定要删除供应商“{{name}}”吗？此操作无法撤销。"
  },
  "errors": {
    "crashTitle": "界面出错了",
    "crashBody": "已尝试把错误写入应用诊断日志。请重新加载界面；如果问题持续，提交问题时请附上日志。",
    "crashReload": "重新加载界面"
  },
  "failover": {
    "moved": "{{name}} 已移到第 {{position}} 位。",
    "addFailed": "加入队列失败：{{detail}}",
    "removeFailed": "移出队列失败：{{detail}}"
  },
  "header": {
    "hideFailed": "保存失败，请重试",
    "hideFromSidebar": "从侧边栏隐藏",
    "installUpgrade": "安装与升级",
    "moreActions": "{{name}} 的更多操作",
    "viewSessions": "查看会话",
    "viewUsage": "查看此应用的用量"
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
  "mode": {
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
  "nav": {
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
  "notifications": {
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
    "applied": "项目已应用",
    "appliedWithWarnings": "项目已应用，有 {{warningCount}} 条警告：",
    "applyFailed": "应用项目失败：{{detail}}",
    "empty": "还没有项目",
    "noProject": "无项目",
    "none": "不使用项目"
  },
  "provider": {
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
  "quota": {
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
  "settings": {
    "importFailed": "导入失败",
    "webdavSync": {
      "autoSyncFailedToast": "自动同步失败：{{error}}"
    },
    "s3Sync": {
      "autoSyncFailedToast": "S3 自动同步失败：{{error}}"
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
  }
};
