// Simplified Chinese texts of the Skills view.
export const skillsPageZh = {
  title: "Skills",
  help: "主副本保存在 Tallowby 的文件夹中，并同步到你勾选的应用。Claude Desktop 和 OpenClaw 不支持 Skills，因此没有对应列。",
  search: "搜索名称、文件夹、描述或仓库", counter: "{{count}} 个 Skill", counterFiltered: "{{shown}} / {{count}}",
  notEnabled: "未启用", local: "本地", enableFailed: "在 {{app}} 中启用失败：{{error}}", retry: "重试", close: "关闭", error: "错误",
  loadFailed: "无法加载已安装的 Skills", noChange: "Tallowby 没有修改任何文件。",
  empty: { title: "还没有 Skills", body: "从发现页安装一个，或导入这台电脑上已有的 Skills。" },
  targets: {
    label: "安装到：{{apps}}", more: "{{first}} 等 {{count}} 个", title: "安装后在这些应用中启用",
    help: "会记住上次的选择，ZIP 安装和从备份恢复也会使用。", enableFailed: "无法在 {{apps}} 中启用；已在列表中标出",
  },
  zip: {
    action: "从 ZIP 安装", usedBy: "{{directory}}（被 {{name}} 使用）",
    skipped: "跳过了 {{count}} 个 Skill：文件夹名已被占用", nothing: "未安装任何内容：ZIP 中全部 {{count}} 个 Skill 的文件夹名都已被占用",
    skippedHint: "{{list}}。要使用 ZIP 中的版本，请先卸载同名的 Skill。",
    none: "ZIP 文件中没有找到 Skill（需要 SKILL.md 文件）",
    installedOne: "已安装 {{name}} 并在 {{apps}} 中启用", installedMany: "已安装 {{count}} 个 Skill 并在 {{apps}} 中启用",
  },
  uninstall: {
    action: "卸载", title: "卸载 {{name}}？",
    body: "它会从所有应用中移除，Tallowby 中的主副本也会被删除。删除前会先备份到 {{path}}。",
    done: "Skill {{name}} 已卸载", backupAt: "备份位置：{{path}}",
    piPreserved: "无法确认 Pi 的副本由 Tallowby 管理，已保留原样：{{path}}",
    piIncomplete: "Pi 清理未能完成。请手动检查 Pi 的 Skills 目录中是否有残留副本。",
  },
  restore: {
    action: "从备份恢复", title: "从备份恢复", none: "没有可恢复的 Skills 备份", backedUpAt: "备份时间", path: "备份路径",
    restore: "恢复", delete: "删除", done: "Skill {{name}} 已从备份恢复", failed: "从备份恢复失败",
    deleteTitle: "删除备份", deleted: "已删除 {{name}} 的备份", deleteFailed: "删除 Skill 备份失败",
  },
  errors: {
    unknown: "未知错误", SKILL_NOT_FOUND: "未找到 Skill：{{directory}}", DOWNLOAD_TIMEOUT: "下载仓库 {{owner}}/{{name}} 超时（{{timeout}} 秒）",
    DOWNLOAD_FAILED: "下载失败：HTTP {{status}}", ARCHIVE_TOO_LARGE: "压缩包超过 {{limit_mb}} MB 的解压上限，已中止",
    ARCHIVE_TOO_MANY_ENTRIES: "压缩包条目过多（{{count}}），上限为 {{limit}}", ARCHIVE_INVALID: "压缩包无效或包含不安全的路径",
    NO_SKILLS_IN_ZIP: "ZIP 文件中没有找到 Skill（需要 SKILL.md 文件）", SKILL_DIRECTORY_CONFLICT: "已安装了使用此文件夹名的 Skill",
  },
  suggestions: {
    checkNetwork: "请检查网络连接", retryLater: "请稍后重试", checkZipContent: "请检查 ZIP 文件的内容",
    uninstallFirst: "请先卸载已有的 Skill", checkPermission: "请检查文件夹权限",
  },
  repos: { manage: "管理仓库", title: "管理 Skill 仓库", addTitle: "添加 Skill 仓库", url: "仓库 URL", branch: "分支", add: "添加", listTitle: "已添加的仓库", off: "已关闭", open: "打开", remove: "移除", added: "已添加仓库 {{owner}}/{{name}}", removed: "已移除仓库 {{owner}}/{{name}}", httpRefused: "GitLab 和 Gitea 仓库必须使用 https 地址", invalid: "仓库 URL 格式无效" },
  tabInstalled: "已安装 {{count}}",
  directory: { tab: "skills.sh 目录", search: "搜索目录（至少 2 个字符，按回车）", failed: "无法搜索目录", installs: "{{count}} 次安装", installed: "已安装", install: "安装", loadMore: "加载更多", installFailed: "安装失败：{{reason}}" },
  import: { open: "从这台电脑导入", title: "从这台电脑导入 Skills", body: "包含 SKILL.md 但尚未由 Tallowby 管理的文件夹。导入会把它们复制到 Tallowby 的文件夹；原文件保持不变。", all: "全选", none: "全不选", foundIn: "发现于：{{places}}", enableIn: "导入后在这些应用中启用", action: "导入 {{count}} 个", done: "成功导入 {{count}} 个 Skill", nothing: "没有找到可导入的 Skill。所有 Skill 都已由 Tallowby 管理。" },
  updates: { check: "检查更新", upToDate: "所有 Skill 都是最新的", noneButFailures: "没有发现更新，但有 {{count}} 个仓库无法读取", repoFailures: "无法读取 {{count}} 个仓库：{{repos}}", incomplete: "这些仓库中的 Skill 未被检查，结果可能不完整。", confirmTitle: "更新 {{count}} 个 Skill？", confirmBody: "更新会用仓库内容替换本地文件夹。本地修改只保留在备份中（{{path}}）。", confirmAction: "更新 {{count}} 个", progress: "正在更新 {{done}}/{{total}}…", failed: "更新失败", doneOne: "Skill {{name}} 已更新到最新版本", doneMany: "成功更新 {{count}} 个 Skill" },
  banner: { text: "这台电脑上有 {{count}} 个 Skill 未由 Tallowby 管理。", review: "查看并导入", ignore: "忽略", dismiss: "关闭" },
};
