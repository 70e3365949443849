// 日本語：OpenClaw のワークスペースと設定ビュー、Hermes のメモリービュー。
export const workspaceJa = {
  title: "ワークスペース", openInFileManager: "ファイルマネージャーで開く", exists: "ファイルあり", missing: "ファイル未作成",
  files: {
    AGENTS: "エージェントの指示とルール", SOUL: "エージェントの性格と話し方", USER: "ユーザーのプロフィールと好み",
    IDENTITY: "エージェントの名前とアバター", TOOLS: "ローカルツールのドキュメント", MEMORY: "長期記憶と決定事項",
    HEARTBEAT: "ハートビート実行のチェックリスト", BOOTSTRAP: "初回起動の手順", BOOT: "ゲートウェイ再起動のチェックリスト",
  },
  dailyFiles: "デイリーメモリーファイル", dailyTitle: "デイリーメモリー", edit: "{{filename}} を編集", back: "戻る", saving: "保存中...",
  saved: "保存しました", saveFailed: "保存に失敗しました", loadFailed: "読み込みに失敗しました",
  addMemory: "メモリーを追加", noDaily: "デイリーメモリーファイルはまだありません", listFailed: "デイリーメモリーファイルを読み込めませんでした",
  searchHint: "すべてのデイリーメモリーを全文検索します。⌘F", searchPlaceholder: "全文を検索...", escToClose: "Esc で閉じる",
  searching: "検索中...", noMatches: "検索に一致するデイリーメモリーはありません。", matches: "{{count}} 件一致", searchFailed: "検索に失敗しました",
  deleteTitle: "デイリーメモリーを削除", deleteMessage: "{{date}} のデイリーメモリーを削除しますか？元に戻せません。",
  deleted: "デイリーメモリーファイルを削除しました", deleteFailed: "デイリーメモリーファイルを削除できませんでした",
};

export const openclawConfigJa = {
  title: "設定", tab: { env: "環境変数", tools: "ツール権限", agents: "エージェント設定" },
  warningsTitle: "OpenClaw の設定に警告があります",
  warning: {
    invalid_tools_profile: "tools.profile にサポートされていない値が含まれています。OpenClaw は現在 minimal、coding、messaging、full のいずれかを想定しています。",
    legacy_agents_timeout: "agents.defaults.timeout は非推奨です。エージェントパネルを保存すると timeoutSeconds に移行されます。",
    stringified_env_vars: "env.vars はオブジェクトであるべきですが、現在の値は文字列化されているか不正な形式のようです。",
    stringified_env_shell_env: "env.shellEnv はオブジェクトであるべきですが、現在の値は文字列化されているか不正な形式のようです。",
    config_parse_failed: "openclaw.json を有効な JSON5 として解析できませんでした。ここで編集する前にファイルを修正してください。",
  },
  envHint: "env セクション全体を JSON で編集します。env.vars や env.shellEnv などの入れ子のオブジェクトにも対応しています。",
  envSaved: "環境変数を保存しました", envSaveFailed: "環境変数を保存できませんでした", envLoadFailed: "環境変数を読み込めませんでした",
  envError: {
    OPENCLAW_ENV_EMPTY: "OpenClaw env は空にできません。空のオブジェクトには {} を使ってください。",
    OPENCLAW_ENV_INVALID_JSON: "OpenClaw env は有効な JSON である必要があります。",
    OPENCLAW_ENV_OBJECT_REQUIRED: "OpenClaw env は JSON オブジェクトである必要があります。",
  },
  profile: "権限プロファイル", notSet: "未設定", profiles: { minimal: "最小", coding: "コーディング", messaging: "メッセージング", full: "フル" },
  unsupportedOption: "{{value}}（未対応）", unsupportedTitle: "サポートされていないツールプロファイルがあります",
  unsupportedBody: "現在の tools.profile の値 '{{value}}' は OpenClaw がサポートする一覧にありません。新しい値を選ぶまで保持されます。",
  allowList: "許可リスト", denyList: "拒否リスト", addAllow: "許可を追加", addDeny: "拒否を追加", toolPattern: "ツール名またはパターン",
  toolsSaved: "ツール権限を保存しました", toolsSaveFailed: "ツール権限を保存できませんでした", toolsLoadFailed: "ツール権限を読み込めませんでした",
  agentsHint: "openclaw.json の agents.defaults を管理します（既定モデル、実行時パラメーターなど）",
  legacyTitle: "旧形式のタイムアウトがあります", legacyBody: "この設定はまだ agents.defaults.timeout を使っています。ここで保存すると timeoutSeconds に移行されます。",
  modelSection: "モデル設定", defaultModel: "既定モデル", defaultModelHint: "設定済みプロバイダーのモデルから選択",
  notConfigured: "{{value}}（未設定）", noModels: "設定済みのプロバイダーモデルがありません。先に OpenClaw プロバイダーを追加してください。",
  fallbacks: "フォールバックモデル", fallbacksHint: "メインモデルが使えないとき、フォールバックを順に試します", addFallback: "フォールバックモデルを追加",
  runtimeSection: "実行時パラメーター", workspacePath: "ワークスペースのパス", timeout: "タイムアウト（秒）", contextTokens: "コンテキストトークン数", maxConcurrent: "最大同時実行数",
  agentsSaved: "エージェント設定を保存しました", agentsSaveFailed: "エージェント設定を保存できませんでした", agentsLoadFailed: "エージェント設定を読み込めませんでした",
};

export const hermesMemoryJa = {
  title: "メモリー", files: "メモリーファイル", unsaved: "未保存の変更", adjustLimits: "Hermes Web UI で上限を調整",
  kind: {
    memory: { name: "エージェントメモリー", desc: "Hermes が自分用に残すメモで、システムプロンプトに入ります", placeholder: "プロジェクト acme-web は pnpm と Node 22 を使う。\n§\nデプロイは GitHub Actions で行う。" },
    user: { name: "ユーザープロフィール", desc: "Hermes があなたについて知っていることで、Hermes のシステムプロンプトに入ります", placeholder: "名前：octocat。\n§\n短い回答を好む：結論から。" },
  },
  enable: "{{name}} を有効にする", helpTitle: "{{name}} とは？", helpBody: "{{desc}}。{{rule}}。", rule: "項目は § だけの行で区切ります",
  skipped: "再度有効にするまで、Hermes はこのメモリーを読み飛ばします", contentLabel: "{{name}}（{{file}}）の内容", readFailed: "メモリーファイルを読み込めませんでした",
  remainingLabel: "残り文字数", remaining: "{{limit}} 文字中 残り {{remaining}} 文字",
  over: "上限を {{over}} 文字超えています — Hermes は次回の読み込み時に切り詰めます",
  enabled: "{{name}} を有効にしました。Hermes の再起動時または新しいセッションの開始時に反映されます。",
  disabled: "{{name}} を無効にしました。Hermes の再起動時または新しいセッションの開始時に反映されます。",
  toggleFailed: "メモリーを切り替えられませんでした", saved: "メモリーを保存しました。Hermes の再起動時または新しいセッションの開始時に反映されます。",
  saveFailed: "メモリーを保存できませんでした", noChanges: "未保存の変更はありません",
};
