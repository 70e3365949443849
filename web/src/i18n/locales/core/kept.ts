// Texts in the program's own Chinese wording, which the two Chinese languages show as they are
// (the other languages translate them in notices.ts), and each language's name, written in
// that language in every language.
export const MAKER_NOTICES = {
  "title": "站长通知",
  "lastReceived": "上次收到的通知",
  "view": "查看通知",
  "offlineWithCache": "暂时连不上公告服务，下面是上次收到的内容。",
  "offline": "暂时连不上公告服务。",
  "updatedAt": "更新于 {{time}}",
  "fetching": "正在获取最新通知…",
  "none": "目前没有有效通知。",
  "refresh": "刷新",
  "markRead": "标为已读",
  "close": "关闭",
  "openLinkFailed": "打开链接失败，可以复制网址到浏览器。",
};

export const ADDRESS_MIGRATION = {
  "migrateToNewSite": "迁移到新站",
  "migrateTitle": "迁移到新站",
  "migrateMessage": "这个供应商仍然使用旧站的地址。迁移后，旧地址会换成新站的地址；密钥、模型和分组路径保持不变。",
  "migrateStateChanged": "连接状态已改变，请重新查看供应商列表。",
  "migratedBackup": "备用连接已迁移到新站。",
  "migratedCurrent": "已切换到新站，请重开 {{app}}。",
};

export const LANGUAGE_NAMES = {
  "languageOptionChinese": "简体中文",
  "languageOptionTraditionalChinese": "繁體中文",
  "languageOptionEnglish": "English",
  "languageOptionGerman": "Deutsch",
  "languageOptionJapanese": "日本語",
  "languageOptionKorean": "한국어",
  "languageOptionRussian": "Русский",
  "languageOptionTurkish": "Türkçe",
};
