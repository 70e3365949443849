/*
 * Holds the quick panel's labels as one constant table per language, picks a table by language
 * code and writes it out as JSON. Text and key are joined by position alone: entry i of a table
 * belongs to entry i of kPanelTextKeys, so a label added, removed or moved there needs the same
 * change in all eight tables. The entries are views of string literals, so a PanelTexts can be
 * copied and kept without owning any characters.
 */
#include "services/tray/panel_texts.hpp"

namespace tallowby::services::tray {

namespace {

using Table = std::array<std::string_view, kPanelTextCount>;

// A table with too few entries still compiles and leaves its last views empty, so a forgotten
// translation is not caught by the compiler. Entry 11, for example, has to be the "{when}" text
// because the key at that index is "resetsIn".
constexpr Table kEn = {"Switch provider", "Search providers…", "In use", "No matching providers",
                       "Open main window", "Quit", "Settings", "Lightweight mode",
                       "Open quick panel", "Configuration", "Usage", "Resets in {when}", "{n}d",
                       "{n}h", "{n}m", " ", "{count} resets available"};
constexpr Table kZh = {"切换供应商", "搜索供应商…", "使用中", "没有匹配的供应商", "打开主窗口",
                       "退出", "设置", "轻量模式", "打开快捷面板", "配置", "用量", "{when}后重置",
                       "{n}天", "{n}小时", "{n}分", "", "可重置 {count} 次"};
constexpr Table kZhTw = {"切換供應商", "搜尋供應商…", "使用中", "沒有符合的供應商", "開啟主視窗",
                         "結束", "設定", "輕量模式", "開啟快捷面板", "配置", "用量",
                         "{when}後重置", "{n}天", "{n}小時", "{n}分", "", "可重置 {count} 次"};
constexpr Table kJa = {"プロバイダーを切り替え", "プロバイダーを検索…", "使用中",
                       "一致するプロバイダーはありません", "メインウィンドウを開く", "終了", "設定",
                       "軽量モード", "クイックパネルを開く", "構成", "使用量", "{when}後にリセット",
                       "{n}日", "{n}時間", "{n}分", "", "リセット可能 {count} 回"};
constexpr Table kKo = {"공급자 전환", "공급자 검색…", "사용 중", "일치하는 공급자 없음",
                       "메인 창 열기", "종료", "설정", "경량 모드", "빠른 패널 열기", "설정",
                       "사용량", "{when} 후 초기화", "{n}일", "{n}시간", "{n}분", " ",
                       "초기화 {count}회 가능"};
constexpr Table kRu = {"Сменить провайдера", "Поиск провайдеров…", "Используется",
                       "Нет подходящих провайдеров", "Открыть главное окно", "Выйти", "Настройки",
                       "Облегчённый режим", "Открыть быструю панель", "Конфигурация",
                       "Использование", "Сброс через {when}", "{n} д", "{n} ч", "{n} мин", " ",
                       "Доступно сбросов: {count}"};
constexpr Table kDe = {"Anbieter wechseln", "Anbieter suchen…", "Aktiv", "Keine passenden Anbieter",
                       "Hauptfenster öffnen", "Beenden", "Optionen", "Lightweight-Modus",
                       "Schnellpanel öffnen", "Konfiguration", "Nutzung", "Zurückgesetzt in {when}",
                       "{n} T.", "{n} Std.", "{n} Min.", " ", "{count} Zurücksetzungen verfügbar"};
constexpr Table kTr = {"Sağlayıcı değiştir", "Sağlayıcı ara…", "Kullanımda", "Eşleşen sağlayıcı yok",
                       "Ana pencereyi aç", "Çık", "Ayarlar", "Hafif mod", "Hızlı paneli aç",
                       "Yapılandırma", "Kullanım", "{when} içinde sıfırlanır", "{n} g", "{n} sa",
                       "{n} dk", " ", "{count} sıfırlama hakkı var"};

}  // namespace

// Scans the keys and returns the text at the matching index; an unknown key gives an empty view,
// not an error.
std::string_view PanelTexts::get(std::string_view key) const {
  for (std::size_t i = 0; i < kPanelTextCount; ++i) {
    if (kPanelTextKeys[i] == key) return texts[i];
  }
  return {};
}

// There is no prefix or case handling: "de-AT" and "EN" both reach the last line and get kZh.
PanelTexts panel_texts_for(std::string_view language) {
  if (language == "zh-TW") return {kZhTw};
  if (language == "en") return {kEn};
  if (language == "tr") return {kTr};
  if (language == "de") return {kDe};
  if (language == "ru") return {kRu};
  if (language == "ko") return {kKo};
  if (language == "ja") return {kJa};
  return {kZh};
}

json::Value panel_texts_json(const PanelTexts& texts) {
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < kPanelTextCount; ++i) {
    // The views are copied into strings here, so the document does not refer back to the tables.
    out[std::string(kPanelTextKeys[i])] = std::string(texts.texts[i]);
  }
  return out;
}

}  // namespace tallowby::services::tray
