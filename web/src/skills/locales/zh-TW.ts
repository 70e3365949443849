// Traditional Chinese texts of the Skills view.
export const skillsPageZhTW = {
  title: "Skills",
  help: "主副本保存在 Tallowby 的資料夾中，並同步到你勾選的應用程式。Claude Desktop 和 OpenClaw 不支援 Skills，因此沒有對應欄。",
  search: "搜尋名稱、資料夾、描述或儲存庫", counter: "{{count}} 個 Skill", counterFiltered: "{{shown}} / {{count}}",
  notEnabled: "未啟用", local: "本機", enableFailed: "在 {{app}} 中啟用失敗：{{error}}", retry: "重試", close: "關閉", error: "錯誤",
  loadFailed: "無法載入已安裝的 Skills", noChange: "Tallowby 沒有變更任何檔案。",
  empty: { title: "還沒有 Skills", body: "從探索頁安裝一個，或匯入這台電腦上已有的 Skills。" },
  targets: {
    label: "安裝到：{{apps}}", more: "{{first}} 等 {{count}} 個", title: "安裝後在這些應用程式中啟用",
    help: "會記住上次的選擇，ZIP 安裝與從備份還原也會使用。", enableFailed: "無法在 {{apps}} 中啟用；已在清單中標示",
  },
  zip: {
    action: "從 ZIP 安裝", usedBy: "{{directory}}（由 {{name}} 使用）",
    skipped: "略過了 {{count}} 個 Skill：資料夾名稱已被使用", nothing: "未安裝任何內容：ZIP 中全部 {{count}} 個 Skill 的資料夾名稱都已被使用",
    skippedHint: "{{list}}。若要使用 ZIP 中的版本，請先解除安裝同名的 Skill。",
    none: "ZIP 檔案中找不到 Skill（需要 SKILL.md 檔案）",
    installedOne: "已安裝 {{name}} 並在 {{apps}} 中啟用", installedMany: "已安裝 {{count}} 個 Skill 並在 {{apps}} 中啟用",
  },
  uninstall: {
    action: "解除安裝", title: "解除安裝 {{name}}？",
    body: "它會從所有應用程式中移除，Tallowby 中的主副本也會被刪除。刪除前會先備份到 {{path}}。",
    done: "Skill {{name}} 已解除安裝", backupAt: "備份位置：{{path}}",
    piPreserved: "無法確認 Pi 的副本由 Tallowby 管理，已保留原樣：{{path}}",
    piIncomplete: "Pi 清理未能完成。請手動檢查 Pi 的 Skills 目錄中是否有殘留副本。",
  },
  restore: {
    action: "從備份還原", title: "從備份還原", none: "沒有可還原的 Skills 備份", backedUpAt: "備份時間", path: "備份路徑",
    restore: "還原", delete: "刪除", done: "Skill {{name}} 已從備份還原", failed: "從備份還原失敗",
    deleteTitle: "刪除備份", deleted: "已刪除 {{name}} 的備份", deleteFailed: "刪除 Skill 備份失敗",
  },
  errors: {
    unknown: "未知錯誤", SKILL_NOT_FOUND: "找不到 Skill：{{directory}}", DOWNLOAD_TIMEOUT: "下載儲存庫 {{owner}}/{{name}} 逾時（{{timeout}} 秒）",
    DOWNLOAD_FAILED: "下載失敗：HTTP {{status}}", ARCHIVE_TOO_LARGE: "壓縮檔超過 {{limit_mb}} MB 的解壓縮上限，已中止",
    ARCHIVE_TOO_MANY_ENTRIES: "壓縮檔項目過多（{{count}}），上限為 {{limit}}", ARCHIVE_INVALID: "壓縮檔無效或包含不安全的路徑",
    NO_SKILLS_IN_ZIP: "ZIP 檔案中找不到 Skill（需要 SKILL.md 檔案）", SKILL_DIRECTORY_CONFLICT: "已安裝使用此資料夾名稱的 Skill",
  },
  suggestions: {
    checkNetwork: "請檢查網路連線", retryLater: "請稍後再試", checkZipContent: "請檢查 ZIP 檔案的內容",
    uninstallFirst: "請先解除安裝現有的 Skill", checkPermission: "請檢查資料夾權限",
  },
  repos: { manage: "管理儲存庫", title: "管理 Skill 儲存庫", addTitle: "新增 Skill 儲存庫", url: "儲存庫 URL", branch: "分支", add: "新增", listTitle: "已新增的儲存庫", off: "已關閉", open: "開啟", remove: "移除", added: "已新增儲存庫 {{owner}}/{{name}}", removed: "已移除儲存庫 {{owner}}/{{name}}", httpRefused: "GitLab 和 Gitea 儲存庫必須使用 https 位址", invalid: "儲存庫 URL 格式無效" },
  tabInstalled: "已安裝 {{count}}",
  directory: { tab: "skills.sh 目錄", search: "搜尋目錄（至少 2 個字元，按 Enter）", failed: "無法搜尋目錄", installs: "{{count}} 次安裝", installed: "已安裝", install: "安裝", loadMore: "載入更多", installFailed: "安裝失敗：{{reason}}" },
  import: { open: "從這台電腦匯入", title: "從這台電腦匯入 Skills", body: "包含 SKILL.md 但尚未由 Tallowby 管理的資料夾。匯入會把它們複製到 Tallowby 的資料夾；原始檔案保持不變。", all: "全選", none: "全不選", foundIn: "位於：{{places}}", enableIn: "匯入後在這些應用程式中啟用", action: "匯入 {{count}} 個", done: "已成功匯入 {{count}} 個 Skill", nothing: "找不到可匯入的 Skill。所有 Skill 都已由 Tallowby 管理。" },
  updates: { check: "檢查更新", upToDate: "所有 Skill 都是最新的", noneButFailures: "沒有找到更新，但有 {{count}} 個儲存庫無法讀取", repoFailures: "無法讀取 {{count}} 個儲存庫：{{repos}}", incomplete: "這些儲存庫中的 Skill 未被檢查，結果可能不完整。", confirmTitle: "更新 {{count}} 個 Skill？", confirmBody: "更新會以儲存庫內容取代本機資料夾。本機修改只保留在備份中（{{path}}）。", confirmAction: "更新 {{count}} 個", progress: "正在更新 {{done}}/{{total}}…", failed: "更新失敗", doneOne: "Skill {{name}} 已更新到最新版本", doneMany: "已成功更新 {{count}} 個 Skill" },
  banner: { text: "這台電腦上有 {{count}} 個 Skill 未由 Tallowby 管理。", review: "檢視並匯入", ignore: "忽略", dismiss: "關閉" },
};
