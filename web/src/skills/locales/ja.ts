// Japanese texts of the Skills view.
export const skillsPageJa = {
  title: "Skills",
  help: "メインのコピーは Tallowby のフォルダーにあり、チェックしたアプリに同期されます。Claude Desktop と OpenClaw は Skills に対応していないため列がありません。",
  search: "名前、フォルダー、説明、リポジトリを検索", counter: "{{count}} 個の Skill", counterFiltered: "{{count}} 個中 {{shown}} 個",
  notEnabled: "有効になっていません", local: "ローカル", enableFailed: "{{app}} で有効にできませんでした: {{error}}", retry: "再試行", close: "閉じる", error: "エラー",
  loadFailed: "インストール済みの Skills を読み込めませんでした", noChange: "Tallowby はどのファイルも変更していません。",
  empty: { title: "Skills はまだありません", body: "Discover からインストールするか、このコンピューターにある Skills をインポートしてください。" },
  targets: {
    label: "インストール先: {{apps}}", more: "{{first}} ほか {{count}} 個", title: "インストール後にこれらのアプリで有効にする",
    help: "前回の選択が記憶され、ZIP からのインストールやバックアップからの復元にも使われます。", enableFailed: "{{apps}} で有効にできませんでした。リストに印を付けました",
  },
  zip: {
    action: "ZIP からインストール", usedBy: "{{directory}}（{{name}} が使用中）",
    skipped: "{{count}} 個の Skill をスキップしました: フォルダー名が使用中です", nothing: "何もインストールされませんでした: ZIP 内の {{count}} 個すべての Skill のフォルダー名が使用中です",
    skippedHint: "{{list}}。ZIP の版を使うには、先に同じ名前の Skill をアンインストールしてください。",
    none: "ZIP ファイルに Skill が見つかりません（SKILL.md ファイルが必要です）",
    installedOne: "{{name}} をインストールし、{{apps}} で有効にしました", installedMany: "{{count}} 個の Skill をインストールし、{{apps}} で有効にしました",
  },
  uninstall: {
    action: "アンインストール", title: "{{name}} をアンインストールしますか？",
    body: "すべてのアプリから削除され、Tallowby のメインのコピーも削除されます。先に {{path}} にバックアップが保存されます。",
    done: "Skill {{name}} をアンインストールしました", backupAt: "バックアップの場所: {{path}}",
    piPreserved: "Pi のコピーが Tallowby の管理下にあると確認できなかったため、そのまま残しました: {{path}}",
    piIncomplete: "Pi のクリーンアップを完了できませんでした。Pi の Skills ディレクトリに残ったコピーがないか手動で確認してください。",
  },
  restore: {
    action: "バックアップから復元", title: "バックアップから復元", none: "復元できる Skills のバックアップはありません", backedUpAt: "バックアップ日時", path: "バックアップのパス",
    restore: "復元", delete: "削除", done: "Skill {{name}} をバックアップから復元しました", failed: "バックアップからの復元に失敗しました",
    deleteTitle: "バックアップを削除", deleted: "{{name}} のバックアップを削除しました", deleteFailed: "Skill のバックアップを削除できませんでした",
  },
  errors: {
    unknown: "不明なエラー", SKILL_NOT_FOUND: "Skill が見つかりません: {{directory}}", DOWNLOAD_TIMEOUT: "リポジトリ {{owner}}/{{name}} のダウンロードがタイムアウトしました（{{timeout}} 秒）",
    DOWNLOAD_FAILED: "ダウンロードに失敗しました: HTTP {{status}}", ARCHIVE_TOO_LARGE: "アーカイブが展開上限の {{limit_mb}} MB を超えたため中止しました",
    ARCHIVE_TOO_MANY_ENTRIES: "アーカイブのエントリーが多すぎます（{{count}}）。上限は {{limit}} です", ARCHIVE_INVALID: "アーカイブが無効か、安全でないパスを含んでいます",
    NO_SKILLS_IN_ZIP: "ZIP ファイルに Skill が見つかりません（SKILL.md ファイルが必要です）", SKILL_DIRECTORY_CONFLICT: "このフォルダー名の Skill はすでにインストールされています",
  },
  suggestions: {
    checkNetwork: "ネットワーク接続を確認してください", retryLater: "しばらくしてから再試行してください", checkZipContent: "ZIP ファイルの内容を確認してください",
    uninstallFirst: "先に既存の Skill をアンインストールしてください", checkPermission: "フォルダーの権限を確認してください",
  },
  repos: { manage: "リポジトリを管理", title: "Skill リポジトリの管理", addTitle: "Skill リポジトリを追加", url: "リポジトリの URL", branch: "ブランチ", add: "追加", listTitle: "追加済みのリポジトリ", off: "オフ", open: "開く", remove: "削除", added: "リポジトリ {{owner}}/{{name}} を追加しました", removed: "リポジトリ {{owner}}/{{name}} を削除しました", httpRefused: "GitLab と Gitea のリポジトリには https のアドレスを使ってください", invalid: "リポジトリの URL の形式が無効です" },
  tabInstalled: "インストール済み {{count}}",
  directory: { tab: "skills.sh ディレクトリ", search: "ディレクトリを検索（2 文字以上で Enter）", failed: "ディレクトリを検索できませんでした", installs: "{{count}} 回インストール", installed: "インストール済み", install: "インストール", loadMore: "さらに読み込む", installFailed: "インストールに失敗しました: {{reason}}" },
  import: { open: "このコンピューターからインポート", title: "このコンピューターから Skills をインポート", body: "SKILL.md を含み、まだ Tallowby で管理されていないフォルダーです。インポートすると Tallowby のフォルダーにコピーされ、元のファイルはそのまま残ります。", all: "すべて選択", none: "選択を解除", foundIn: "見つかった場所: {{places}}", enableIn: "インポート後にこれらのアプリで有効にする", action: "{{count}} 個をインポート", done: "{{count}} 個の Skill をインポートしました", nothing: "インポートできる Skill は見つかりませんでした。すべての Skill はすでに Tallowby で管理されています。" },
  updates: { check: "更新を確認", upToDate: "すべての Skill は最新です", noneButFailures: "更新は見つかりませんでしたが、{{count}} 個のリポジトリを読み込めませんでした", repoFailures: "{{count}} 個のリポジトリを読み込めませんでした: {{repos}}", incomplete: "これらのリポジトリの Skill は確認されていないため、結果が不完全な可能性があります。", confirmTitle: "{{count}} 個の Skill を更新しますか？", confirmBody: "更新するとローカルのフォルダーがリポジトリの内容で置き換えられます。ローカルの編集はバックアップ（{{path}}）にのみ残ります。", confirmAction: "{{count}} 個を更新", progress: "更新中 {{done}}/{{total}}…", failed: "更新に失敗しました", doneOne: "Skill {{name}} を最新版に更新しました", doneMany: "{{count}} 個の Skill を更新しました" },
  banner: { text: "このコンピューターには Tallowby で管理されていない Skill が {{count}} 個あります。", review: "確認してインポート", ignore: "無視", dismiss: "閉じる" },
};
