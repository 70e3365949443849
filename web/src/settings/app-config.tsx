// The App config section: one card per tool with its configuration folder, and the extra rows
// of Claude Code, Codex and Copilot CLI.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, type AppId } from "../app/tools";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { Row, SwitchRow } from "./controls";
import { useDirField, useFrame, useReportedDir } from "./hooks";
import { CONFIG_DIRS, formatBytes, parseThreshold, quotaProtectionOf, shownDir } from "./logic";
import { scrollCardIntoView } from "./scroll";

export function DirectoryField(props: { label: string; value: string; placeholder: string; onChange(v: string | undefined): void; testId?: string }) {
  const { t } = useTranslation();
  const browse = async () => {
    try {
      const picked = await invoke<string | null>("pick_directory", { defaultPath: props.value });
      if (picked) props.onChange(picked);
    } catch (e) {
      toast.error(t("settings.frame.browseFailed"), { description: errorText(e) });
    }
  };
  return (
    <div className="flex w-full items-center gap-2 py-2.5" data-testid={props.testId}>
      <label className="min-w-0 flex-1 text-sm">
        <span className="mb-1 block">{props.label}</span>
        <input className="input w-full font-mono text-xs" value={props.value} placeholder={props.placeholder} onChange={(e) => props.onChange(e.target.value)} />
      </label>
      <button className="btn btn-sm self-end" onClick={() => void browse()}>{t("settings.frame.browse")}</button>
      <button className="btn btn-sm self-end" title={t("settings.frame.resetDir")} aria-label={t("settings.frame.resetDir")} onClick={() => props.onChange("")}>↺</button>
    </div>
  );
}

function ToolCard(props: { app: string }) {
  const { t } = useTranslation();
  const f = useFrame();
  const { field, folder } = useDirField(props.app);
  const reported = useReportedDir(props.app);
  const saved = typeof f.settings[field] === "string" ? (f.settings[field] as string) : "";
  const edit = f.dirEdits[field];
  const dirty = edit !== undefined && edit.trim() !== saved.trim();
  const value = edit !== undefined && edit === "" ? "" : shownDir(edit, saved, reported.data, f.home, folder);
  return (
    <section id={`app-config-${props.app}`} className="mb-4 rounded-lg border border-zinc-200 bg-white px-3 dark:border-zinc-800 dark:bg-zinc-900" data-testid={`app-config-${props.app}`}>
      <div className="flex items-center gap-2 py-2">
        <h2 className="text-sm font-semibold">{APP_NAMES[props.app as AppId] ?? props.app}</h2>
        {dirty && (
          <button className="btn btn-primary btn-sm ml-auto" onClick={() => void f.explicitSave()}>{t("common.save")}</button>
        )}
      </div>
      <div className="flex flex-col divide-y divide-zinc-200 dark:divide-zinc-800">
        {props.app === "claude" && <ClaudeRows />}
        {props.app === "codex" && <CodexRows />}
        {props.app === "copilot" && <CopilotRows />}
        <DirectoryField
          label={t("settings.frame.configDir")}
          value={value}
          placeholder={`${t("settings.frame.dirPlaceholder")}${folder}`}
          onChange={(v) => f.setDirEdit(field, v === undefined ? undefined : v)}
        />
      </div>
    </section>
  );
}

function ClaudeRows() {
  const { t } = useTranslation();
  const { settings: s, autoSave } = useFrame();
  return (
    <>
      <SwitchRow label={t("settings.frame.claude.plugin")} checked={s.enableClaudePluginIntegration === true} onChange={(v) => void autoSave({ enableClaudePluginIntegration: v })} />
      <SwitchRow label={t("settings.frame.claude.skipOnboarding")} checked={s.skipClaudeOnboarding === true} onChange={(v) => void autoSave({ skipClaudeOnboarding: v })} />
    </>
  );
}

function QuotaProtection() {
  const { t } = useTranslation();
  const { settings, autoSave } = useFrame();
  const q = quotaProtectionOf(settings);
  const [five, setFive] = useState<string | null>(null);
  const [week, setWeek] = useState<string | null>(null);
  const fiveText = five ?? String(q.fiveHourThreshold);
  const weekText = week ?? String(q.weeklyThreshold);
  const a = parseThreshold(fiveText), b = parseThreshold(weekText);
  const valid = a !== null && b !== null;
  const changed = valid && (a !== q.fiveHourThreshold || b !== q.weeklyThreshold);
  const save = async (record: typeof q) => {
    if (await autoSave({ codexQuotaProtection: record })) {
      setFive(null);
      setWeek(null);
    }
  };
  return (
    <>
      <SwitchRow label={t("settings.frame.codex.quotaProtection")} checked={q.enabled} onChange={(enabled) => void autoSave({ codexQuotaProtection: { ...q, enabled } })} />
      {q.enabled && (
        <Row label={t("settings.frame.codex.cutoffs")} help={valid ? t("settings.frame.codex.cutoffHint") : t("settings.frame.codex.cutoffInvalid")} testId="quota-cutoffs">
          <label className="text-xs">
            {t("settings.frame.codex.fiveHour")}
            <input className="input ml-1 w-16" inputMode="numeric" value={fiveText} onChange={(e) => setFive(e.target.value)} />
          </label>
          <label className="text-xs">
            {t("settings.frame.codex.weekly")}
            <input className="input ml-1 w-16" inputMode="numeric" value={weekText} onChange={(e) => setWeek(e.target.value)} />
          </label>
          <button className="btn btn-primary btn-sm" disabled={!changed} onClick={() => void save({ ...q, fiveHourThreshold: a!, weeklyThreshold: b! })}>
            {t("settings.frame.codex.saveThresholds")}
          </button>
          <button className="btn btn-sm" onClick={() => void save({ ...q, fiveHourThreshold: 95, weeklyThreshold: 98 })}>{t("settings.frame.codex.restoreDefaults")}</button>
        </Row>
      )}
    </>
  );
}

function CodexRows() {
  const { t } = useTranslation();
  const { settings: s, autoSave } = useFrame();
  const confirm = useConfirm();
  const qc = useQueryClient();
  const dir = String(s.codexConfigDir ?? "");
  const compression = useQuery({
    queryKey: ["settingsView", "codexCompression", dir],
    queryFn: () => invoke<boolean>("get_codex_session_compression").then((v) => v === true, () => false),
  });
  const usage = useQuery({
    queryKey: ["settingsView", "codexUsage", dir],
    queryFn: () => invoke<number>("get_codex_sessions_disk_usage"),
    retry: false,
  });
  const toggleCompression = async (enabled: boolean) => {
    try {
      const state = await invoke<boolean>("set_codex_session_compression", { enabled });
      qc.setQueryData(["settingsView", "codexCompression", dir], state === true);
    } catch (e) {
      toast.error(t("settings.frame.codex.compressionFailed"), { description: errorText(e) });
    }
  };
  const toggleUnify = async (on: boolean) => {
    if (on) {
      const answer = await confirm({
        title: t("settings.frame.codex.unifyTitle"),
        message: t("settings.frame.codex.unifyMessage"),
        confirmText: t("settings.frame.codex.unifyConfirm"),
        variant: "info",
        checkbox: { label: t("settings.frame.codex.unifyMigrate"), defaultChecked: true },
      });
      if (answer) await autoSave({ unifyCodexSessionHistory: true, unifyCodexMigrateExisting: answer.checked });
      return;
    }
    const backup = await invoke<boolean>("has_codex_unify_history_backup").then((v) => v === true, () => false);
    const offerRestore = backup || s.unifyCodexMigrateExisting === true;
    const answer = await confirm({
      title: t("settings.frame.codex.unifyOffTitle"),
      message: t("settings.frame.codex.unifyOffMessage"),
      confirmText: t("settings.frame.codex.unifyOffConfirm"),
      variant: "info",
      checkbox: offerRestore ? { label: t("settings.frame.codex.unifyRestore"), defaultChecked: true } : undefined,
    });
    if (!answer) return;
    if (!(await autoSave({ unifyCodexSessionHistory: false, unifyCodexMigrateExisting: false }))) return;
    if (!offerRestore || !answer.checked) return;
    try {
      const r = await invoke<{ skippedReason?: string; restoredJsonlFiles?: number; restoredStateRows?: number }>("restore_codex_unified_history");
      if (r?.skippedReason === "unify_toggle_on") toast.info(t("settings.frame.codex.restoreSkippedOn"));
      else if (r?.skippedReason) toast.info(t("settings.frame.codex.restoreNoBackup"));
      else toast.success(t("settings.frame.codex.restored", { files: r?.restoredJsonlFiles ?? 0, rows: r?.restoredStateRows ?? 0 }));
    } catch (e) {
      toast.error(t("settings.frame.codex.restoreFailed"), { description: errorText(e) });
    }
  };
  return (
    <>
      <QuotaProtection />
      <SwitchRow label={t("settings.frame.codex.keepOfficialLogin")} checked={s.preserveCodexOfficialAuthOnSwitch === true} onChange={(v) => void autoSave({ preserveCodexOfficialAuthOnSwitch: v })} />
      <SwitchRow label={t("settings.frame.codex.unify")} checked={s.unifyCodexSessionHistory === true} onChange={(v) => void toggleUnify(v)} />
      <SwitchRow
        label={t("settings.frame.codex.compress")}
        help={typeof usage.data === "number" ? t("settings.frame.codex.sessionsUse", { size: formatBytes(usage.data) }) : undefined}
        checked={compression.data === true}
        onChange={(v) => void toggleCompression(v)}
      />
    </>
  );
}

function CopilotRows() {
  const { t } = useTranslation();
  const { settings: s, autoSave } = useFrame();
  const current = (s.copilotVscode as { enabled?: boolean; targets?: string[] } | undefined) ?? { enabled: false, targets: [] };
  const toggle = async (on: boolean) => {
    try {
      if (!on) {
        await autoSave({ copilotVscode: { enabled: false, targets: current.targets ?? [] } });
        return;
      }
      const targets = [...new Set((await invoke<string[]>("get_copilot_vscode_targets")) ?? [])];
      if (targets.length === 0) return void toast.info(t("settings.frame.copilot.noTargets"));
      await autoSave({ copilotVscode: { enabled: true, targets } });
    } catch (e) {
      toast.error(t("settings.frame.copilot.syncFailed"), { description: errorText(e) });
    }
  };
  return <SwitchRow label={t("settings.frame.copilot.vscode")} checked={current.enabled === true} onChange={(v) => void toggle(v)} />;
}

export function AppConfigSection(props: { target?: string; scroller: React.RefObject<HTMLDivElement | null> }) {
  useEffect(() => {
    if (!props.target || !props.scroller.current) return;
    const card = document.getElementById(`app-config-${props.target}`);
    if (card) return scrollCardIntoView(props.scroller.current, card);
  }, [props.target, props.scroller]);
  return (
    <div data-testid="settings-appConfig">
      {CONFIG_DIRS.map((d) => (
        <ToolCard key={d.app} app={d.app} />
      ))}
    </div>
  );
}
