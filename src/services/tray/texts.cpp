/*
 * Supplies the tray's wording by language and fills in its placeholders. A language code picks a
 * TrayLanguage, set_of turns that into a full array of texts, and tray_texts hands out a copy
 * together with the used-or-left choice. English and Simplified Chinese are complete tables; the
 * other languages lay a few rows over one of those two. The template functions then replace {name}
 * placeholders by plain search. Texts are found by position alone, so the tables and the TrayText
 * indices must keep the same order.
 */
#include "services/tray/texts.hpp"

#include "core/unicode.hpp"

namespace tallowby::services::tray {

namespace {

using Set = std::array<std::string_view, kTrayTextCount>;

// A string's position is its TrayText index, so a new text goes to the same place in both full
// tables, and kTrayTextCount, the later indices and the later Row numbers move with it. Too many
// strings fail to compile, but too few leave empty texts at the end.
constexpr Set kEn = {
    "Open Quillmark Tallowby",
    "Open official website",
    "Lightweight mode",
    "Quit Quillmark Tallowby",
    "Quit Quillmark Tallowby (stops the routing service)",
    "Restart to update to v{version}",
    "Projects",
    "No project",
    "Direct",
    "Routing",
    "Routing · Failover on",
    "Aggregation · Default provider",
    "Aggregation · Default: {name}",
    "Click one to add it to the config",
    "Can't read the config file",
    "{count} added",
    "Added",
    "Picked from the queue automatically; change it on the app page",
    "Routing",
    "Aggregation",
    " (needs routing)…",
    " (official plans don't go through routing)",
    " (direct connection only)",
    "Open {app} page",
    "Add provider…",
    "almost out",
    "needs attention",
    "The routing service isn't running (port {port})",
    "{app}: {mode} couldn't reconnect at startup; back to direct",
    "{app} didn't switch: {reason}",
    "{count} more issues — open Quillmark Tallowby to see them",
    "Quillmark Tallowby · Needs attention: {problem}",
    "{app} switched to {name}. Restart {app} to apply",
    "{app}'s default provider is now {name}. Restart {app} to apply",
    "Applied project “{name}” to {app}",
    "Added {name} to {app}",
    "5-hour",
    "Weekly",
    "Fable",
    "Monthly",
    "Monthly total",
    "Monthly coding",
    "30-day",
    "Credits",
    "Pro",
    "Flash",
    "Flash Lite",
    "Credits",
    "Gemini 5-hour",
    "Gemini weekly",
    "Claude 5-hour",
    "Claude weekly",
    "Argon weekly",
    "{label} {value}% left",
    "{label} {value}% used",
    "{label} used up",
    "Balance {value}",
    "Plan expired",
    "Used {value}",
    "Quota unavailable",
    "Quota unavailable: sign-in expired",
    "Quota unavailable: token refresh pending",
    "{label} quota resets {when}",
    "{label} quota resets at {when}",
    "%b %-d",
};

// Quota rows use {labelSp} because a space is wanted only after Latin letters or digits: "Pro"
// gives "Pro 剩余 40%", "每周" gives "每周剩余 40%". The two reset rows differ in the space after {when}:
// a date ends in 日, a time such as 14:30 in a digit.
constexpr Set kZh = {
    "打开 Quillmark Tallowby",
    "打开官方网站",
    "轻量模式",
    "退出 Quillmark Tallowby",
    "退出 Quillmark Tallowby（路由服务会停止）",
    "重启并更新到 v{version}",
    "项目",
    "不使用项目",
    "直连",
    "路由",
    "路由 · 故障转移开启中",
    "聚合 · 默认供应商",
    "聚合 · 默认 {name}",
    "点一家添加到配置",
    "读不到配置文件",
    "已添加 {count} 家",
    "已添加",
    "按队列自动选择，要调整请到应用页",
    "路由",
    "聚合",
    "（需要路由）…",
    "（官方订阅不经过路由）",
    "（只能直连）",
    "打开 {app} 页面",
    "添加供应商…",
    "快用完",
    "需要处理",
    "路由服务没在运行（端口 {port}）",
    "{app}：上次的{mode}没能接上，已回到直连",
    "{app} 没切换成功：{reason}",
    "还有 {count} 个问题，打开 Quillmark Tallowby 查看",
    "Quillmark Tallowby · 需要处理：{problem}",
    "{app} 已切换到 {name}，重启 {app} 后生效",
    "{app} 的默认供应商改为 {name}，重启 {app} 后生效",
    "已把项目「{name}」用到 {app}",
    "已把 {name} 添加到 {app}",
    "5 小时",
    "每周",
    "Fable",
    "每月",
    "月总额度",
    "月编程额度",
    "30 天",
    "额度",
    "Pro",
    "Flash",
    "Flash Lite",
    "Credits",
    "Gemini 5 小时",
    "Gemini 每周",
    "Claude 5 小时",
    "Claude 每周",
    "Argon 每周",
    "{labelSp}剩余 {value}%",
    "{labelSp}已用 {value}%",
    "{labelSp}已用完",
    "余额 {value}",
    "套餐已过期",
    "已使用 {value}",
    "额度查询失败",
    "额度查询失败：登录已过期",
    "额度查询失败：令牌待刷新",
    "{labelSp}额度 {when}重置",
    "{labelSp}额度 {when} 重置",
    "%-m 月 %-d 日",
};

// One replaced text. The index is its position in the Set and must stay below kTrayTextCount,
// since with_rows writes there without a check.
struct Row {
  std::size_t index;
  std::string_view text;
};

// The rows each further language words its own way; its remaining rows come from its base set
// (Traditional Chinese reads Simplified Chinese, the others English).
constexpr Row kZhTw[] = {
    {0, "開啟 Quillmark Tallowby"},
    {12, "聚合 · 預設 {name}"},
    {27, "路由服務沒在執行（連接埠 {port}）"},
    {28, "{app}：上次的{mode}沒能接上，已回到直連"},
    {32, "{app} 已切換到 {name}，重新啟動 {app} 後生效"},
    {53, "{labelSp}剩餘 {value}%"},
    {55, "{labelSp}已用完"},
    {62, "{labelSp}額度 {when}重置"},
    {63, "{labelSp}額度 {when} 重置"},
    {64, "%-m 月 %-d 日"},
};
constexpr Row kJa[] = {
    {0, "Quillmark Tallowby を開く"},
    {12, "集約 · デフォルト：{name}"},
    {27, "ルーティングサービスが動いていません（ポート {port}）"},
    {28, "{app}：前回の{mode}に再接続できず、直接接続に戻りました"},
    {32, "{app} を {name} に切り替えました。反映するには {app} を再起動してください"},
    {53, "{label} 残り {value}%"},
    {55, "{label} 使い切り"},
    {62, "{label}の枠は {when} にリセット"},
    {63, "{label}の枠は {when} にリセット"},
    {64, "%-m月%-d日"},
};
constexpr Row kKo[] = {
    {0, "Quillmark Tallowby 열기"},
    {12, "통합 · 기본값: {name}"},
    {27, "라우팅 서비스가 실행 중이 아닙니다 (포트 {port})"},
    {28, "{app}: 이전 {mode} 연결에 실패하여 직접 연결로 돌아갔습니다"},
    {32, "{app}의 공급자가 {name}(으)로 전환되었습니다. 적용하려면 {app}을(를) 다시 시작하세요"},
    {47, "프리미엄 요청"},
    {53, "{label} {value}% 남음"},
    {55, "{label} 소진됨"},
    {62, "{when}에 {label} 할당량 초기화"},
    {63, "{when}에 {label} 할당량 초기화"},
    {64, "%-m월 %-d일"},
};
// German uses "am" before a date (row 62) and "um" before a time (row 63). The date format gives 5
// March as "5.3.".
constexpr Row kDe[] = {
    {0, "Quillmark Tallowby öffnen"},
    {12, "Aggregation · Standard: {name}"},
    {27, "Der Routing-Dienst läuft nicht (Port {port})"},
    {28, "{app}: {mode} konnte beim Start nicht wieder verbunden werden; zurück auf Direkt"},
    {32, "{app} auf {name} umgeschaltet. {app} neu starten, um es zu übernehmen"},
    {53, "{label}: {value} % übrig"},
    {55, "{label}: aufgebraucht"},
    {62, "Kontingent {label} wird am {when} zurückgesetzt"},
    {63, "Kontingent {label} wird um {when} zurückgesetzt"},
    {64, "%-d.%-m."},
};
// Day and month are padded to two digits here: 5 March reads "05.03".
constexpr Row kRu[] = {
    {0, "Открыть Quillmark Tallowby"},
    {12, "Агрегация · по умолчанию: {name}"},
    {27, "Служба маршрутизации не запущена (порт {port})"},
    {28, "{app}: не удалось переподключить {mode} при запуске; включено прямое подключение"},
    {32, "{app} переключён на {name}. Перезапустите {app}, чтобы применить"},
    {53, "{label}: осталось {value}%"},
    {55, "{label}: исчерпано"},
    {62, "Квота {label} сбросится {when}"},
    {63, "Квота {label} сбросится в {when}"},
    {64, "%d.%m"},
};
// Turkish puts the percent sign before the number, so 15 left of "Weekly" reads "Weekly %15
// kaldı". The filling looks only for names in braces and leaves that sign alone.
constexpr Row kTr[] = {
    {0, "Quillmark Tallowby'i aç"},
    {12, "Birleştirme · Varsayılan: {name}"},
    {27, "Yönlendirme hizmeti çalışmıyor (port {port})"},
    {28, "{app}: {mode} başlangıçta yeniden bağlanamadı; doğrudan bağlantıya dönüldü"},
    {32, "{app}, {name} sağlayıcısına geçti. Uygulamak için {app} uygulamasını yeniden başlatın"},
    {53, "{label} %{value} kaldı"},
    {55, "{label} tükendi"},
    {62, "{label} kotası {when} tarihinde sıfırlanır"},
    {63, "{label} kotası {when} saatinde sıfırlanır"},
    {64, "%d.%m"},
};

// Starts from a full copy of the base, so an index without a row keeps the base wording; of two
// rows with the same index the later wins.
template <std::size_t N>
Set with_rows(const Set& base, const Row (&rows)[N]) {
  Set out = base;
  for (const Row& r : rows) {
    out[r.index] = r.text;
  }
  return out;
}

// The derived sets are all built on the first call, whatever language is asked for, and live until
// the program ends, so the returned reference stays valid. Zh leaves the switch and shares the
// final return with values outside the enum.
const Set& set_of(TrayLanguage language) {
  static const Set zh_tw = with_rows(kZh, kZhTw);
  static const Set ja = with_rows(kEn, kJa);
  static const Set ko = with_rows(kEn, kKo);
  static const Set de = with_rows(kEn, kDe);
  static const Set ru = with_rows(kEn, kRu);
  static const Set tr = with_rows(kEn, kTr);
  switch (language) {
    case TrayLanguage::En: return kEn;
    case TrayLanguage::ZhTw: return zh_tw;
    case TrayLanguage::Ja: return ja;
    case TrayLanguage::Ko: return ko;
    case TrayLanguage::De: return de;
    case TrayLanguage::Ru: return ru;
    case TrayLanguage::Tr: return tr;
    case TrayLanguage::Zh: break;
  }
  return kZh;
}

// Plain ranges keep the answer independent of the locale and well defined for negative chars,
// which UTF-8 bytes can be and std::isalnum does not accept.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// There is no prefix matching: "en-US" or "zh-tw" falls through to the last line.
TrayLanguage tray_language_for(std::string_view code) {
  if (code == "zh-TW") return TrayLanguage::ZhTw;
  if (code == "en") return TrayLanguage::En;
  if (code == "ko") return TrayLanguage::Ko;
  if (code == "de") return TrayLanguage::De;
  if (code == "ru") return TrayLanguage::Ru;
  if (code == "tr") return TrayLanguage::Tr;
  if (code == "ja") return TrayLanguage::Ja;
  return TrayLanguage::Zh;
}

TrayTexts tray_texts(TrayLanguage language, bool shows_used) {
  return TrayTexts{.texts = set_of(language), .shows_used = shows_used};
}

// Pairs are applied one after another to the whole string, so their order counts: a later key is
// also found inside a value put in earlier.
std::string fill_tray_template(std::string_view text, const TemplateValues& values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    const std::string key = "{" + std::string(name) + "}";
    std::size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
      out.replace(pos, key.size(), value);
      // Moving past the inserted value keeps one that contains its own key from being replaced
      // forever.
      pos += value.size();
    }
  }
  return out;
}

// Checks the last byte only; bytes of a multi-byte UTF-8 character are above 0x7F and never match.
// An empty label stays empty.
std::string label_with_space(std::string_view label) {
  std::string out(label);
  if (!out.empty() && ascii_alnum(out.back())) {
    out.push_back(' ');
  }
  return out;
}

std::string fill_label_template(std::string_view text, std::string_view label,
                                const TemplateValues& more) {
  // TemplateValues holds views, so this string must live until the filling is done.
  const std::string spaced = label_with_space(label);
  // The closing brace is part of each key, so {label} does not match inside {labelSp}.
  TemplateValues values = {{"labelSp", spaced}, {"label", label}};
  values.insert(values.end(), more.begin(), more.end());
  return fill_tray_template(text, values);
}

// The ellipsis counts towards the limit: eight characters with a limit of 5 become four plus "…".
// A limit of 0 turns any non-empty text into "…" alone, and the check for 0 keeps limit - 1 from
// wrapping around.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (core::code_point_count(trimmed) <= limit) {
    return std::string(trimmed);
  }
  std::string out = core::first_chars(trimmed, limit == 0 ? 0 : limit - 1);
  out += "…";
  return out;
}

}  // namespace tallowby::services::tray
