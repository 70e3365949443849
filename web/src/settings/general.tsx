// The General section: appearance, sidebar and header, the tools' update check, window and
// terminal.
import { useTranslation } from "react-i18next";
import { SUPPORTED_LANGUAGES, type LanguageId } from "../i18n/languages";
import { useAppearance } from "../shell/theme";
import { ZOOM_STEPS, type Density, type Theme } from "../shell/storage";
import { Group, Row, Segmented, Select, SwitchRow } from "./controls";
import { useFrame } from "./hooks";
import { LINUX_TERMINALS, normalizeLanguage } from "./logic";

export const LANGUAGE_LABELS: Record<LanguageId, string> = {
  zh: "简体中文", "zh-TW": "繁體中文", en: "English", de: "Deutsch", ja: "日本語", ko: "한국어", ru: "Русский", tr: "Türkçe",
};

const isMac = () => /Mac/i.test(navigator.platform || navigator.userAgent);

export function GeneralSection() {
  const { t } = useTranslation();
  const { settings: s, autoSave, onOpenPage } = useFrame();
  const { theme, setTheme, density, setDensity, zoom, setZoom } = useAppearance();
  const g = (k: string, v?: Record<string, unknown>) => t(`settings.frame.general.${k}`, v);
  const mod = isMac() ? "⌘" : "Ctrl";
  const terminal = typeof s.preferredTerminal === "string" && s.preferredTerminal ? s.preferredTerminal : LINUX_TERMINALS[0][0];
  return (
    <div data-testid="settings-general">
      <Group title={g("appearance")}>
        <Row label={g("language")}>
          <Select<LanguageId>
            label={g("language")}
            value={normalizeLanguage(s.language)}
            options={SUPPORTED_LANGUAGES.map((l) => [l.id, LANGUAGE_LABELS[l.id]])}
            onChange={(language) => void autoSave({ language })}
          />
        </Row>
        <Row label={g("theme")}>
          <Segmented<Theme>
            label={g("theme")}
            value={theme}
            options={[["system", g("themeSystem")], ["light", g("themeLight")], ["dark", g("themeDark")]]}
            onChange={setTheme}
          />
        </Row>
        <Row label={g("quotaDisplay")} help={g("quotaDisplayHelp")}>
          <Segmented
            label={g("quotaDisplay")}
            value={s.quotaDisplay === "used" ? "used" : "left"}
            options={[["left", g("quotaLeft")], ["used", g("quotaUsed")]]}
            onChange={(quotaDisplay) => void autoSave({ quotaDisplay })}
          />
        </Row>
        <Row label={g("density")}>
          <Segmented<Density> label={g("density")} value={density} options={[["compact", g("compact")], ["comfortable", g("comfortable")]]} onChange={setDensity} />
        </Row>
        <Row label={g("zoom")} help={g("zoomHelp", { mod })}>
          <Segmented<string>
            label={g("zoom")}
            value={String(zoom)}
            options={ZOOM_STEPS.map((z) => [String(z), `${Math.round(z * 100)}%`])}
            onChange={(z) => setZoom(Number(z))}
          />
        </Row>
      </Group>
      <Group title={g("sidebar")}>
        <Row label={g("appsInSidebar")}>
          <button className="btn btn-sm" onClick={() => onOpenPage("apps")}>{g("openApps")}</button>
        </Row>
        <SwitchRow label={g("showProfileSwitcher")} checked={s.showProfileSwitcher === true} onChange={(v) => void autoSave({ showProfileSwitcher: v })} />
        <SwitchRow label={g("showProviderSearch")} checked={s.showProviderSearch !== false} onChange={(v) => void autoSave({ showProviderSearch: v })} />
      </Group>
      <Group title={g("toolVersions")}>
        <SwitchRow label={g("checkToolUpdates")} checked={s.checkToolUpdatesOnStartup === true} onChange={(v) => void autoSave({ checkToolUpdatesOnStartup: v })} />
      </Group>
      <Group title={g("window")}>
        <SwitchRow label={g("launchOnStartup")} checked={s.launchOnStartup === true} onChange={(v) => void autoSave({ launchOnStartup: v })} />
        {s.launchOnStartup === true && (
          <SwitchRow label={g("silentStartup")} checked={s.silentStartup === true} onChange={(v) => void autoSave({ silentStartup: v })} />
        )}
        <SwitchRow label={g("minimizeToTray")} checked={s.minimizeToTrayOnClose !== false} onChange={(v) => void autoSave({ minimizeToTrayOnClose: v })} />
        {/* The StatusNotifier tray offers both the panel and the menu on Linux as well. */}
        <Row label={g("trayStyle")}>
          <Segmented
            label={g("trayStyle")}
            value={s.nativeTrayMenu === true ? "menu" : "panel"}
            options={[["panel", g("trayPanel")], ["menu", g("trayMenu")]]}
            onChange={(v) => void autoSave({ nativeTrayMenu: v === "menu" })}
          />
        </Row>
        <SwitchRow label={g("appWindowControls")} checked={s.useAppWindowControls === true} onChange={(v) => void autoSave({ useAppWindowControls: v })} />
        <Row label={g("preferredTerminal")}>
          <Select label={g("preferredTerminal")} value={terminal} options={LINUX_TERMINALS} onChange={(preferredTerminal) => void autoSave({ preferredTerminal })} />
        </Row>
      </Group>
    </div>
  );
}
