// The release notes built into the interface, one record per version that has items, and the
// maker's pages they link to.
import type { ReleaseNote } from "./logic";

const SITE = "https://tallowby.quillmark.com";
export const RELEASES_URL = `${SITE}/releases`;
export const releasePageUrl = (version: string) => `${SITE}/releases/v${encodeURIComponent(version)}`;
export const changelogUrl = (version: string) => `${SITE}/changelog#v${encodeURIComponent(version)}`;

export const RELEASE_NOTES: readonly ReleaseNote[] = [
  {
    version: "4.0.50",
    items: [
      {
        type: "new",
        zh: "启动时检查数据库版本与配置，发现冲突的环境变量时给出提示并可删除（自动备份）。",
        "zh-TW": "啟動時檢查資料庫版本與設定，發現衝突的環境變數時給出提示並可刪除（自動備份）。",
        en: "Start-up checks the database version and configuration, and lists conflicting environment variables so you can remove them (a backup is kept).",
        ja: "起動時にデータベースのバージョンと設定を確認し、競合する環境変数を一覧表示して削除できます（バックアップを保存）。",
      },
      {
        type: "new",
        zh: "可为每张供应商卡片配置并测试余额或额度查询。",
        "zh-TW": "可為每張供應商卡片設定並測試餘額或額度查詢。",
        en: "Each provider card's balance or quota query can be configured and tested.",
        ja: "各プロバイダーカードの残高・クォータ照会を設定してテストできます。",
      },
      {
        type: "improve",
        zh: "应用更新在后台检查和下载，准备好后提示安装。",
        "zh-TW": "應用程式更新在背景檢查和下載，準備好後提示安裝。",
        en: "Updates are checked and downloaded in the background, with a prompt to install once ready.",
        ja: "アップデートはバックグラウンドで確認・ダウンロードされ、準備ができるとインストールを促します。",
      },
    ],
  },
];
