// The settings view's frame: the record with its defaults, the two ways of saving it (auto-save
// of one change, explicit save of edited folders and the data-folder override), the restart
// prompt, and the six sections.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import i18n, { syncLanguageFromSettings } from "../i18n";
import { errorText } from "../lib/api/errors";
import { qk, useHomeDir, useSettings } from "../lib/api/queries";
import type { Settings } from "../lib/api/types";
import { saveSettingsChange } from "../lib/api/settingsSave";
import { invoke } from "../shell/bridge";
import { readStored, writeStored } from "../shell/storage";
import { WindowControls } from "../shell/WindowControls";
import { InfoIcon } from "../shared/icons";
import { SettingsFrameContext, type SettingsFrame } from "./hooks";
import { changedDirs, CONFIG_DIRS, completeSettings, initialLanguage, moveQoderEdit, normalizeLanguage, qoderEdition, folderChange, type QoderEdition } from "./logic";

const GeneralSection = lazy(() => import("./general").then((m) => ({ default: m.GeneralSection })));
const AppConfigSection = lazy(() => import("./app-config").then((m) => ({ default: m.AppConfigSection })));
const AboutSection = lazy(() => import("./about").then((m) => ({ default: m.AboutSection })));
const RoutingSection = lazy(() => import("./routing").then((m) => ({ default: m.RoutingSection })));
const NetworkSection = lazy(() => import("./network").then((m) => ({ default: m.NetworkSection })));
const DataSection = lazy(() => import("./data").then((m) => ({ default: m.DataSection })));

export const SECTION_ICONS: Record<string, ReactNode> = { general: "⚙", appConfig: "▦", routing: "⇄", network: "◎", data: "▤", about: <InfoIcon /> };

// The refreshes a changed folder asks for: the query keys reloaded after an explicit save.
const REFRESH: Record<string, (string | readonly string[])[]> = {
  piConfigDir: [qk.providers("pi"), ["pi"], ["skills"], ["sessions"]],
  ompConfigDir: [qk.providers("omp"), ["omp"], ["skills"], ["sessions"]],
  dshConfigDir: [qk.providers("dsh"), ["skills"], ["sessions"], ["managed-auth-status"]],
  claudeDesktopConfigDir: [qk.providers("claude-desktop"), ["claudeDesktopStatus"]],
  mcodeConfigDir: [qk.providers("mcode"), ["plugins", "mcode"], ["skills"], ["sessions"]],
  kimiConfigDir: [qk.providers("kimi"), ["skills"], ["sessions"]],
  agyConfigDir: [qk.providers("agy"), ["plugins", "agy"], ["agyDesktopStatus"], ["skills"], ["sessions"]],
  copilotConfigDir: [qk.providers("copilot"), ["copilotAccount"], ["skills"], ["sessions"]],
  workbuddyConfigDir: [qk.providers("workbuddy"), ["workbuddyStatus"], ["skills"], ["sessions"]],
  codebuddyConfigDir: [qk.providers("codebuddy"), ["skills"], ["sessions"]],
  qoderConfigDir: [qk.providers("qoder"), ["qoderModels"], ["skills"], ["sessions"]],
  qoderCnConfigDir: [qk.providers("qoder"), ["qoderModels"], ["skills"], ["sessions"]],
};

function pick(o: Record<string, unknown>, keys: string[]) {
  return Object.fromEntries(keys.map((k) => [k, o[k]]));
}


export function SettingsView(props: { section: string; target?: string; onOpenPage(view: string, section?: string): void; onSelectApp(app: string): void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const query = useSettings();
  const home = useHomeDir();
  const overrideQuery = useQuery({
    queryKey: ["settingsView", "appConfigDirOverride"],
    queryFn: () =>
      invoke<string | null>("get_app_config_dir_override").catch((e) => (console.warn("[settings] override unavailable", e), null)),
    staleTime: Infinity,
  });
  const [local, setLocal] = useState<Settings | null>(null);
  const [dirEdits, setDirEdits] = useState<Record<string, string>>({});
  const [overrideEdit, setOverrideEdit] = useState<string | undefined>(undefined);
  const startOverride = useRef<string | null | undefined>(undefined);
  if (startOverride.current === undefined && overrideQuery.isSuccess) startOverride.current = overrideQuery.data ?? null;
  const [restart, setRestart] = useState(false);

  // The record as shown: the stored one with its defaults, the language settled.
  useEffect(() => {
    if (!query.data) return;
    const lang = initialLanguage(query.data.language, readStored("language"), i18n.language ?? "zh");
    setLocal(completeSettings(query.data, lang));
    void syncLanguageFromSettings(lang).catch((e) => console.warn("[settings] language switch failed", e));
  }, [query.data]);

  const latest = useRef(local);
  latest.current = local;

  // A language switch (or the Apps page) can change the Qoder edition: a pending Qoder folder
  // edit follows the card to the other edition's field.
  const edition = local ? qoderEdition(local, String(local.language ?? "")) : undefined;
  const lastEdition = useRef<QoderEdition | undefined>(edition);
  useEffect(() => {
    const was = lastEdition.current;
    lastEdition.current = edition;
    if (was && edition && was !== edition) setDirEdits((e) => moveQoderEdit(e, was, edition));
  }, [edition]);

  // The record as stored now, with the view's defaults: saves apply their change to it.
  const completeStored = (fresh: Settings): Settings => completeSettings(fresh, normalizeLanguage(fresh?.language ?? latest.current?.language));

  // What follows a successful save: auto launch, the Claude onboarding and plugin steps, the
  // language. Returns whether the plugin step rewrote the live configuration.
  const afterSave = async (before: Settings, saved: Settings, changeKeys: string[], explicit: boolean): Promise<boolean> => {
    if (!!saved.launchOnStartup !== !!before.launchOnStartup) {
      try {
        await invoke("set_auto_launch", { enabled: !!saved.launchOnStartup });
      } catch (e) {
        toast.error(t("settings.frame.autoLaunchFailed"), { description: errorText(e) });
      }
    }
    if ((explicit || changeKeys.includes("skipClaudeOnboarding")) && !!saved.skipClaudeOnboarding !== !!before.skipClaudeOnboarding) {
      const on = !!saved.skipClaudeOnboarding;
      try {
        await invoke(on ? "apply_claude_onboarding_skip" : "clear_claude_onboarding_skip");
      } catch (e) {
        toast.error(t(on ? "settings.frame.onboardingSkipFailed" : "settings.frame.onboardingRestoreFailed"), { description: errorText(e) });
      }
    }
    let synced = false;
    if (!!saved.enableClaudePluginIntegration !== !!before.enableClaudePluginIntegration) {
      try {
        let official = true;
        if (saved.enableClaudePluginIntegration) {
          const [current, providers] = await Promise.all([
            invoke<string>("get_current_provider", { app: "claude" }),
            invoke<Record<string, { category?: string }>>("get_providers", { app: "claude" }),
          ]);
          official = providers?.[current]?.category === "official";
        }
        await invoke("apply_claude_plugin_config", { official });
        const r = await invoke<{ success?: boolean; message?: string }>("sync_current_providers_live");
        if (r && r.success === false) throw r.message ?? "";
        synced = true;
      } catch (e) {
        toast.error(t("settings.frame.pluginSyncFailed"), { description: errorText(e) });
      }
    }
    if (changeKeys.includes("language")) {
      writeStored("language", String(saved.language));
      invoke("update_tray_menu").catch((e) => console.warn("[settings] update_tray_menu failed", e));
    }
    return synced;
  };

  const autoSave = useCallback(
    async (change: Partial<Settings>): Promise<boolean> => {
      const keys = Object.keys(change);
      const previous = pick((latest.current ?? {}) as Record<string, unknown>, keys);
      setLocal((l) => (l ? { ...l, ...change } : l));
      if (change.language) void syncLanguageFromSettings(change.language).catch(() => undefined);
      let before: Settings;
      let saved: Settings;
      try {
        ({ before, saved } = await saveSettingsChange(() => folderChange(change), completeStored));
      } catch (e) {
        toast.error(t("settings.frame.saveFailed", { error: errorText(e) }));
        toast.error(t("settings.frame.saveFailedRetry"));
        setLocal((l) => (l ? { ...l, ...previous } : l));
        if (change.language && typeof previous.language === "string") void syncLanguageFromSettings(previous.language).catch(() => undefined);
        return false;
      }
      await qc.invalidateQueries({ queryKey: qk.settings() });
      const lang = normalizeLanguage(saved.language);
      if (qoderEdition(before, normalizeLanguage(before.language)) !== qoderEdition(saved, lang))
        await qc.invalidateQueries({ queryKey: qk.providers("qoder") });
      await afterSave(before, saved, keys, false);
      return true;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [qc, t],
  );

  const explicitSave = async (): Promise<boolean> => {
    let before: Settings;
    let saved: Settings;
    const dirs: Record<string, string | undefined> = {};
    try {
      ({ before, saved } = await saveSettingsChange((stored) => folderChange(Object.assign(dirs, changedDirs(stored, dirEdits))), completeStored));
      if (overrideQuery.isSuccess) {
        const wanted = (overrideEdit ?? overrideQuery.data ?? "").trim();
        await invoke("set_app_config_dir_override", { path: wanted === "" ? null : wanted });
        qc.setQueryData(["settingsView", "appConfigDirOverride"], wanted === "" ? null : wanted);
      }
    } catch (e) {
      toast.error(t("settings.frame.saveFailed", { error: errorText(e) }));
      return false;
    }
    setDirEdits({});
    setOverrideEdit(undefined);
    await qc.invalidateQueries({ queryKey: qk.settings() });
    void qc.invalidateQueries({ queryKey: ["settingsView", "configDir"] });
    const synced = await afterSave(before, saved, [], true);
    const changed = Object.keys(dirs);
    const liveFields = new Set(CONFIG_DIRS.filter((d) => d.live).map((d) => d.field));
    if (!synced && changed.some((f) => liveFields.has(f))) {
      try {
        const r = await invoke<{ success?: boolean; message?: string }>("sync_current_providers_live");
        if (r && r.success === false) console.warn("[settings] live sync failed", r.message);
      } catch (e) {
        console.warn("[settings] live sync failed", e);
      }
    }
    // What depends on a changed folder reloads in the background, each key once.
    const seen = new Set<string>();
    for (const f of changed)
      for (const key of REFRESH[f] ?? []) {
        const k = Array.isArray(key) ? key : [key];
        if (seen.has(k.join("\u0000"))) continue;
        seen.add(k.join("\u0000"));
        void qc.invalidateQueries({ queryKey: k });
      }
    toast.success(t("settings.frame.saved"));
    const nowOverride = (overrideEdit ?? overrideQuery.data ?? "").trim() || null;
    if (overrideQuery.isSuccess && nowOverride !== (startOverride.current ?? null)) setRestart(true);
    return true;
  };

  const setDirEdit = (field: string, value: string | undefined) =>
    setDirEdits((e) => {
      const next = { ...e };
      if (value === undefined) delete next[field];
      else next[field] = value;
      return next;
    });

  const frame: SettingsFrame | null = local
    ? {
        settings: local,
        autoSave,
        explicitSave,
        home: home.data ?? "",
        dirEdits,
        setDirEdit,
        override: { loaded: overrideQuery.isSuccess ? overrideQuery.data ?? null : undefined, edit: overrideEdit, set: setOverrideEdit },
        onOpenPage: props.onOpenPage,
        onSelectApp: props.onSelectApp,
      }
    : null;

  const scroller = useRef<HTMLDivElement>(null);
  // Opening a section starts at its top. (Browsers may answer scrollTo with a promise, which an
  // effect must not return.)
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [props.section]);

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="settings-view">
      <header className="flex h-[52px] items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <span aria-hidden className="inline-flex">{SECTION_ICONS[props.section]}</span>
        <h1 className="text-base font-semibold">{t(`nav.section.${props.section}`)}</h1>
        <div className="flex-1" />
        <WindowControls />
      </header>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto p-4" data-testid="settings-scroll">
        {!frame ? (
          <p role="status" className="text-sm text-zinc-500" data-testid="settings-loading">{t("common.loading")}</p>
        ) : (
          <SettingsFrameContext.Provider value={frame}>
            <Suspense fallback={<p role="status" className="text-sm text-zinc-500">{t("common.loading")}</p>}>
              <Section section={props.section} target={props.target} scroller={scroller} />
            </Suspense>
          </SettingsFrameContext.Provider>
        )}
      </div>
      <RestartDialog open={restart} onClose={() => setRestart(false)} />
    </div>
  );
}

function Section(props: { section: string; target?: string; scroller: React.RefObject<HTMLDivElement | null> }) {
  switch (props.section) {
    case "appConfig":
      return <AppConfigSection target={props.target} scroller={props.scroller} />;
    case "routing":
      return <RoutingSection />;
    case "network":
      return <NetworkSection />;
    case "data":
      return <DataSection />;
    case "about":
      return <AboutSection />;
    default:
      return <GeneralSection />;
  }
}

function RestartDialog(props: { open: boolean; onClose(): void }) {
  const { t } = useTranslation();
  const restartNow = async () => {
    props.onClose();
    try {
      await invoke("restart_app");
    } catch (e) {
      toast.error(t("settings.frame.restartFailed"), { description: errorText(e) });
    }
  };
  return (
    <Dialog.Root open={props.open} onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 w-[420px] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-4 shadow-xl dark:bg-zinc-900" data-testid="restart-dialog">
          <Dialog.Title className="mb-2 text-base font-semibold">{t("settings.frame.restartTitle")}</Dialog.Title>
          <Dialog.Description className="mb-4 text-sm">{t("settings.frame.restartMessage")}</Dialog.Description>
          <div className="flex justify-end gap-2">
            <button className="btn" onClick={props.onClose}>{t("settings.frame.restartLater")}</button>
            <button className="btn btn-primary" onClick={() => void restartNow()}>{t("settings.frame.restartNow")}</button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function Busy({ children }: { children: ReactNode }) {
  return <span className="inline-flex items-center gap-1"><span className="animate-spin" aria-hidden>◌</span>{children}</span>;
}
