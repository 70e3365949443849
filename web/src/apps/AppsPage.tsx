// The Apps page: the managed tools with their installed and newest versions, install, update
// and uninstall through the back end with live progress, the diagnosis of duplicate
// installations, the manual command scripts, and which tools the sidebar shows in which order.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, resolveAppOrder, type AppId } from "../app/tools";
import { errorText } from "../lib/api/errors";
import { qk, useSettings } from "../lib/api/queries";
import { invoke } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { WindowControls } from "../shell/WindowControls";
import { qoderEdition } from "../providers/form/configFields";
import { runToolAction, type ActionUi } from "./actions";
import {
  TOOL_LABELS, appTool, defaultInstall, bundledWithDesktop, elapsedText, installHint, isUpdatable, manualInstallScript, manualUninstallScript,
  reorder, shownTools, toggleVisible, type Action, type InstallReport, type ToolKey,
} from "./logic";
import { checkVersions, listenProgress, probeInstallations, useToolsState, type ToolsState } from "./store";
import { saveSettingsChange } from "../lib/api/settingsSave";

const DESKTOP_APPS: AppId[] = ["claude-desktop", "workbuddy", "zcode"];
const DRAG_THRESHOLD = 8;

type Desktop = { supported: boolean; installed: boolean; connected: boolean };

function useDesktopStates(): Partial<Record<AppId | "agy-desktop", Desktop>> {
  const opts = { staleTime: 30_000, retry: false, refetchOnWindowFocus: true } as const;
  const claude = useQuery({ queryKey: ["appsPage", "claude-desktop"], queryFn: () => invoke<any>("get_claude_desktop_status"), ...opts });
  const agy = useQuery({ queryKey: ["appsPage", "agy-desktop"], queryFn: () => invoke<any>("get_agy_desktop_status"), ...opts });
  const wb = useQuery({ queryKey: ["appsPage", "workbuddy"], queryFn: () => invoke<any>("workbuddy_account_live_state"), ...opts });
  const zc = useQuery({ queryKey: ["appsPage", "zcode"], queryFn: () => invoke<string[]>("get_zcode_live_provider_ids"), ...opts });
  const out: Partial<Record<AppId | "agy-desktop", Desktop>> = {};
  if (claude.data) out["claude-desktop"] = { supported: claude.data.supported !== false, installed: !!claude.data.installed, connected: !!claude.data.configured };
  if (agy.data) out["agy-desktop"] = { supported: agy.data.supported !== false, installed: !!agy.data.installed, connected: !!agy.data.dataDirExists };
  if (wb.data) out.workbuddy = { supported: true, installed: !!wb.data.recognized || !!wb.data.running, connected: !!wb.data.signed_in || !!wb.data.signedIn };
  if (zc.data || zc.isError) out.zcode = { supported: true, installed: Array.isArray(zc.data) && zc.data.length > 0, connected: Array.isArray(zc.data) && zc.data.length > 0 };
  return out;
}

export function AppsPage() {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const settings = useSettings();
  const s = useToolsState();
  const edition = qoderEdition(settings.data, i18n.language);
  const tools = useMemo(() => shownTools(edition), [edition]);
  const desktop = useDesktopStates();
  const [order, setOrder] = useState<AppId[] | null>(null);
  const storedOrder = useMemo(() => resolveAppOrder(settings.data?.appOrder), [settings.data?.appOrder]);
  const fullOrder = order ?? storedOrder;
  const [visible, setVisible] = useState<Record<string, boolean> | null>(null);
  const shownMap = visible ?? (settings.data?.visibleApps as Record<string, boolean> | undefined) ?? {};
  const [expanded, setExpanded] = useState<Set<ToolKey>>(new Set());
  const [uninstalling, setUninstalling] = useState<ToolKey | null>(null);
  const [manual, setManual] = useState<"install" | "uninstall" | null>(null);
  const [, tick] = useState(0);

  // Checks when the page opens and whenever the window comes back.
  useEffect(() => {
    void listenProgress();
    void checkVersions({ tools });
    const again = () => document.visibilityState === "visible" && void checkVersions({ tools });
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, [tools]);
  // The elapsed time of running rows.
  const anyBusy = Object.keys(s.busy).length > 0;
  useEffect(() => {
    if (!anyBusy) return;
    const id = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [anyBusy]);

  const ui: ActionUi = {
    t: (k, v) => String(t(k, v as any)),
    info: (title, description) => toast.info(title, { description }),
    warning: (title, description) => toast.warning(title, { description, duration: 8000 }),
    success: (title, description) => toast.success(title, { description }),
    error: (title, description) => toast.error(title, { description, duration: 8000 }),
    confirmUpgrade: async (reports) => {
      const lines = reports.map((r) => `${TOOL_LABELS[r.tool as ToolKey] ?? r.tool}: ${r.command ? `${t("appsPage.willRun")} ${r.command}` : t("appsPage.defaultUpgrade")}`);
      const answer = await confirm({
        title: t("appsPage.confirmUpgradeTitle"),
        message: `${t("appsPage.confirmUpgradeBody")}\n\n${lines.join("\n")}`,
        confirmText: t("appsPage.confirmUpgrade"),
        variant: "info",
      });
      return !!answer;
    },
  };
  const act = (list: ToolKey[], action: Action, plan?: unknown) => void runToolAction(list, action, ui, plan);

  const updatable = tools.filter((tool) => isUpdatable(tool, s.versions[tool], { busy: !!s.busy[tool], report: s.reports[tool], edition }));
  const known = tools.every((tool) => s.versions[tool] !== undefined);
  const isInstalled = (app: AppId) => {
    const tool = appTool(app, edition);
    if (tool) return !!s.versions[tool]?.version || !!s.versions[tool]?.installed_but_broken || !!s.reports[tool]?.installs.length;
    const d = desktop[app];
    return !!d && (d.installed || d.connected);
  };
  const rows = fullOrder.filter((app) => appTool(app, edition) !== null || DESKTOP_APPS.includes(app));
  const installedRows = rows.filter(isInstalled);
  const otherRows = rows.filter((a) => !isInstalled(a));

  async function saveSettings(patch: Record<string, unknown>) {
    await saveSettingsChange(patch);
    await qc.invalidateQueries({ queryKey: qk.settings() });
  }
  async function moveRow(moved: AppId, target: AppId) {
    const previous = order;
    const next = reorder(fullOrder, moved, target);
    setOrder(next);
    try {
      await saveSettings({ appOrder: next });
      setOrder(null);
    } catch (e) {
      setOrder(previous);
      toast.error(t("appsPage.orderFailed"), { description: errorText(e) });
    }
  }
  async function setShown(app: AppId, show: boolean) {
    const next = toggleVisible(fullOrder, shownMap, app, show);
    if (!next) {
      toast.info(t("appsPage.lastVisible"));
      return;
    }
    const previous = visible;
    setVisible(next);
    try {
      await saveSettings({ visibleApps: next });
      setVisible(null);
    } catch (e) {
      setVisible(previous);
      toast.error(t("appsPage.visibilityFailed"), { description: errorText(e) });
    }
  }
  async function diagnose() {
    try {
      const reports = await probeInstallations(tools);
      const many = reports.filter((r) => r.installs.length > 1).map((r) => r.tool as ToolKey);
      setExpanded(new Set(many));
      if (many.length === 0) toast.success(t("appsPage.noConflicts"));
      else toast.warning(t("appsPage.conflicts", { count: many.length }));
    } catch (e) {
      toast.error(t("appsPage.diagnoseFailed"), { description: errorText(e) });
    }
  }

  async function setEdition(next: "global" | "cn") {
    try {
      await saveSettings({ qoderEdition: next });
    } catch (e) {
      toast.error(t("appsPage.editionFailed"), { description: errorText(e) });
    }
  }

  const rowProps = { s, t, edition, onEdition: (e: "global" | "cn") => void setEdition(e), desktop, shownMap, expanded, onToggleExpand: (tool: ToolKey) => setExpanded((x) => { const n = new Set(x); if (n.has(tool)) n.delete(tool); else n.add(tool); return n; }),
    onAction: (tool: ToolKey, action: Action) => act([tool], action), onUninstall: setUninstalling, onShow: setShown };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="apps-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("appsPage.title")}</h1>
        <span className="text-xs text-zinc-500" data-testid="apps-last-checked">
          {s.lastFullCheck ? t("appsPage.lastChecked", { time: new Date(s.lastFullCheck).toLocaleTimeString(i18n.language) }) : t("appsPage.notChecked")}
        </span>
        <div className="flex-1" />
        <button className="btn btn-sm" disabled={s.checking} onClick={() => void checkVersions({ force: true, tools })}>{t("appsPage.checkUpdates")}</button>
        {updatable.length > 0 && <button className="btn btn-sm btn-primary" onClick={() => act(updatable, "update")}>{t("appsPage.updateAll", { count: updatable.length })}</button>}
        <button className="btn btn-sm" onClick={() => void diagnose()}>{t("appsPage.diagnose")}</button>
        <button className="btn btn-sm" onClick={() => setManual("install")}>{t("appsPage.manualInstall")}</button>
        <button className="btn btn-sm" onClick={() => setManual("uninstall")}>{t("appsPage.manualUninstall")}</button>
        <WindowControls />
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {known ? (
          <>
            <Section title={t("appsPage.installed", { count: installedRows.length })} testId="apps-installed">
              <DragList apps={installedRows} onMove={(a, b) => void moveRow(a, b)} label={(a) => t("appsPage.dragToReorder", { name: APP_NAMES[a] })}>
                {(app) => <AppRow app={app} {...rowProps} />}
              </DragList>
            </Section>
            <Section title={t("appsPage.notInstalled", { count: otherRows.length })} testId="apps-not-installed">
              {otherRows.map((app) => <li key={app}><AppRow app={app} {...rowProps} /></li>)}
            </Section>
          </>
        ) : (
          <Section title={t("appsPage.app")} testId="apps-all">
            {rows.map((app) => <li key={app}><AppRow app={app} {...rowProps} /></li>)}
          </Section>
        )}
      </div>
      {uninstalling && <UninstallDialog tool={uninstalling} onClose={() => setUninstalling(null)} onConfirm={(plan) => { setUninstalling(null); act([uninstalling], "uninstall", plan); }} />}
      {manual && <ManualDialog kind={manual} tools={tools} onClose={() => setManual(null)} />}
    </div>
  );
}

function Section({ title, testId, children }: { title: string; testId: string; children: React.ReactNode }) {
  return (
    <section className="mb-5" data-testid={testId}>
      <h2 className="mb-2 text-xs font-semibold uppercase tracking-wide text-zinc-500">{title}</h2>
      <ul className="flex flex-col divide-y divide-zinc-200 rounded-lg border border-zinc-200 dark:divide-zinc-800 dark:border-zinc-800">{children}</ul>
    </section>
  );
}

// Rows reordered by dragging their handle; a move starts after 8 px.
function DragList({ apps, onMove, label, children }: { apps: AppId[]; onMove(moved: AppId, target: AppId): void; label(a: AppId): string; children(a: AppId): React.ReactNode }) {
  const refs = useRef(new Map<AppId, HTMLLIElement>());
  const drag = useRef<{ app: AppId; y: number; active: boolean } | null>(null);
  const [over, setOver] = useState<AppId | null>(null);
  const targetAt = (y: number): AppId | null => {
    for (const a of apps) {
      const r = refs.current.get(a)?.getBoundingClientRect();
      if (r && y >= r.top && y <= r.bottom) return a;
    }
    return null;
  };
  const down = (app: AppId) => (e: ReactPointerEvent) => {
    drag.current = { app, y: e.clientY, active: false };
    (e.target as Element).setPointerCapture?.(e.pointerId);
  };
  const move = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (!d.active && Math.abs(e.clientY - d.y) < DRAG_THRESHOLD) return;
    d.active = true;
    setOver(targetAt(e.clientY));
  };
  const up = (e: ReactPointerEvent) => {
    const d = drag.current;
    drag.current = null;
    setOver(null);
    if (!d?.active) return;
    const target = targetAt(e.clientY);
    if (target && target !== d.app) onMove(d.app, target);
  };
  return (
    <>
      {apps.map((app) => (
        <li key={app} ref={(el) => { if (el) refs.current.set(app, el); else refs.current.delete(app); }} className={`flex items-stretch ${over === app ? "bg-sky-50 dark:bg-sky-950" : ""}`}>
          <button type="button" className="cursor-grab touch-none px-2 text-zinc-400" aria-label={label(app)} onPointerDown={down(app)} onPointerMove={move} onPointerUp={up} onPointerCancel={() => { drag.current = null; setOver(null); }}>
            ⋮⋮
          </button>
          <div className="min-w-0 flex-1">{children(app)}</div>
        </li>
      ))}
    </>
  );
}

interface RowProps {
  app: AppId;
  s: ToolsState;
  t: (k: string, v?: any) => string;
  edition: "global" | "cn";
  onEdition(edition: "global" | "cn"): void;
  desktop: Partial<Record<AppId | "agy-desktop", Desktop>>;
  shownMap: Record<string, boolean>;
  expanded: Set<ToolKey>;
  onToggleExpand(tool: ToolKey): void;
  onAction(tool: ToolKey, action: Action): void;
  onUninstall(tool: ToolKey): void;
  onShow(app: AppId, show: boolean): void;
}

function ShowSwitch({ app, shownMap, onShow, t }: Pick<RowProps, "app" | "shownMap" | "onShow" | "t">) {
  const on = shownMap[app] !== false;
  return (
    <label className="flex items-center gap-1 text-xs text-zinc-500" title={t("appsPage.showHelp")}>
      <input type="checkbox" role="switch" aria-label={t("appsPage.showInSidebar", { name: APP_NAMES[app] })} checked={on} onChange={(e) => onShow(app, e.target.checked)} />
      {t("appsPage.show")}
    </label>
  );
}

function AppRow(p: RowProps) {
  const tool = appTool(p.app, p.edition);
  return tool ? <ToolRow {...p} tool={tool} /> : <DesktopRow {...p} />;
}

function DesktopRow({ app, desktop, t, shownMap, onShow }: RowProps) {
  const d = desktop[app];
  const state = app === "claude-desktop" && d && !d.supported ? t("appsPage.notSupported") : d?.connected ? t("appsPage.connected") : t("appsPage.notConnected");
  const help = t(`appsPage.desktopHelp.${app === "claude-desktop" ? "claudeDesktop" : app}`);
  return (
    <div className="flex items-center gap-3 px-3 py-2" data-testid={`app-row-${app}`}>
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium">{APP_NAMES[app]}</div>
        <div className="text-xs text-zinc-500">{help}</div>
      </div>
      <span className="text-xs">{state}</span>
      <ShowSwitch app={app} shownMap={shownMap} onShow={onShow} t={t} />
    </div>
  );
}

function ToolRow(p: RowProps & { tool: ToolKey }) {
  const { tool, s, t } = p;
  const v = s.versions[tool];
  const report: InstallReport | undefined = s.reports[tool];
  const busy = s.busy[tool];
  const progress = s.progress[tool];
  const def = defaultInstall(report);
  const more = report ? report.installs.length - 1 : 0;
  const updatable = isUpdatable(tool, v, { busy: !!busy, report, edition: p.edition });
  const failed = s.failed[tool];
  const [menu, setMenu] = useState(false);
  const installed = !!v?.version || !!v?.installed_but_broken;
  const label = TOOL_LABELS[tool];
  const versionText = v === undefined ? "…" : v.version ? v.version : v.installed_but_broken ? t("appsPage.cantRun") : t("appsPage.notDetected");
  const line = busy
    ? progress?.stage === "queued"
      ? t("appsPage.queued")
      : progress
        ? `${t("appsPage.elapsed", { time: elapsedText(Date.now() - progress.startedAt) })}${progress.line ? ` · ${progress.line}` : ""}`
        : t(`appsPage.busy.${busy}`)
    : def?.path ?? "";
  return (
    <div className="flex flex-col gap-1 px-3 py-2" data-testid={`app-row-${p.app}`}>
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2 text-sm font-medium">
            {label}
            {bundledWithDesktop(tool, report) && <span className="rounded bg-zinc-100 px-1 text-[10px] dark:bg-zinc-800">Desktop</span>}
            {(tool === "qoder" || tool === "qodercn") && (
              <select className="input h-6 py-0 text-xs" aria-label={`${label} · ${t("appsPage.edition")}`} value={p.edition} disabled={!!busy} onChange={(e) => p.onEdition(e.target.value as "global" | "cn")}>
                <option value="global">{t("appsPage.editionGlobal")}</option>
                <option value="cn">{t("appsPage.editionCn")}</option>
              </select>
            )}
          </div>
          <div className="truncate text-xs text-zinc-500" data-testid="app-row-line">{line}</div>
          {more > 0 && (
            <button className="text-xs text-sky-600" aria-expanded={p.expanded.has(tool)} onClick={() => p.onToggleExpand(tool)}>
              {t("appsPage.moreInstalls", { count: more })}
            </button>
          )}
        </div>
        <div className="text-right text-xs">
          <div data-testid="app-version">{versionText}</div>
          {updatable && <div className="text-sky-600" data-testid="app-update-available">{t("appsPage.available", { version: v!.latest_version })}</div>}
        </div>
        {!installed ? (
          <button className="btn btn-sm" disabled={!!busy} title={t(`appsPage.hint.${installHint(tool)}`)} onClick={() => p.onAction(tool, "install")}>{t("appsPage.install")}</button>
        ) : updatable ? (
          <button className="btn btn-sm btn-primary" onClick={() => p.onAction(tool, "update")}>{t("appsPage.update")}</button>
        ) : null}
        {v && !v.version && !busy && <button className="btn btn-sm" onClick={() => void checkVersions({ force: true, tools: [tool] })}>{t("appsPage.retry")}</button>}
        <ShowSwitch app={p.app} shownMap={p.shownMap} onShow={p.onShow} t={t} />
        <div className="relative">
          <button className="btn btn-sm" aria-label={t("appsPage.more", { name: label })} aria-expanded={menu} disabled={!installed || !!busy} onClick={() => setMenu((m) => !m)}>⋯</button>
          {menu && (
            <div role="menu" className="absolute right-0 z-10 mt-1 rounded border border-zinc-200 bg-white shadow dark:border-zinc-700 dark:bg-zinc-900">
              <button role="menuitem" className="block w-full px-3 py-1 text-left text-sm" onClick={() => { setMenu(false); p.onUninstall(tool); }}>{t("appsPage.uninstall")}</button>
            </div>
          )}
        </div>
      </div>
      {v?.update_blocked_by_node && (
        <p className="text-xs text-amber-600">{t("appsPage.nodeRequired", { version: v.latest_version, required: v.update_blocked_by_node.required, current: v.update_blocked_by_node.current })}</p>
      )}
      {failed && v?.error && <p className="text-xs text-red-600">{v.error}</p>}
      {p.expanded.has(tool) && report && report.installs.length > 1 && (
        <div className="rounded bg-zinc-50 p-2 text-xs dark:bg-zinc-900" data-testid="app-installs">
          <p className="font-medium">{t("appsPage.multipleTitle")}</p>
          <p className="text-zinc-500">{t("appsPage.multipleBody")}</p>
          <ul>
            {report.installs.map((i) => (
              <li key={i.path}>
                {i.path} {i.version ? `· ${i.version}` : ""} {i.is_path_default && <b>{t("appsPage.default")}</b>} {i.runnable === false && <span className="text-red-600">{t("appsPage.cantRunMark")}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
      {tool === "agy" && p.desktop["agy-desktop"] && (
        <div className="flex items-center gap-3 pl-4 text-xs" data-testid="app-row-agy-desktop">
          <span className="flex-1">Antigravity Desktop</span>
          <span>{p.desktop["agy-desktop"].installed ? t("appsPage.detected") : t("appsPage.notDetected")}</span>
        </div>
      )}
    </div>
  );
}

interface UninstallOption {
  path: string;
  version?: string | null;
  source?: string;
  is_path_default?: boolean;
  plan?: { command: string; native?: boolean } | null;
  unavailable_reason?: string | null;
  reinstalled_by_updater?: boolean;
}

function UninstallDialog({ tool, onClose, onConfirm }: { tool: ToolKey; onClose(): void; onConfirm(plan: unknown): void }) {
  const { t } = useTranslation();
  const q = useQuery({ queryKey: ["appsPage", "uninstall", tool], queryFn: () => invoke<UninstallOption[]>("prepare_tool_uninstall", { tool }), retry: false, gcTime: 0 });
  const options = Array.isArray(q.data) ? q.data : [];
  // The first installation that can be removed is chosen until the user picks one.
  const [picked, setChosen] = useState<number | null>(null);
  const chosen = picked ?? Math.max(0, options.findIndex((o) => !!o.plan));
  const pick = options[chosen];
  const label = TOOL_LABELS[tool];
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 w-[520px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{t("appsPage.uninstallTitle", { tool: label })}</Dialog.Title>
          <Dialog.Description className="mt-1 text-sm text-zinc-600 dark:text-zinc-300">{t("appsPage.uninstallBody")}</Dialog.Description>
          {q.isLoading ? (
            <p className="mt-3 text-sm" role="status">{t("appsPage.checkingInstall")}</p>
          ) : q.isError ? (
            <p className="mt-3 text-sm text-red-600">{errorText(q.error)}</p>
          ) : (
            <fieldset className="mt-3 text-sm">
              <legend className="font-medium">{t("appsPage.installToRemove")}</legend>
              {options.map((o, i) => (
                <label key={o.path} className="mt-1 flex items-center gap-2">
                  <input type="radio" name="install" checked={chosen === i} onChange={() => setChosen(i)} />
                  <span className="font-mono text-xs">{o.path}</span>
                  {o.version && <span className="text-xs text-zinc-500">{o.version}</span>}
                  {o.is_path_default && <b className="text-xs">{t("appsPage.default")}</b>}
                </label>
              ))}
              {pick?.plan ? (
                <pre className="mt-2 whitespace-pre-wrap rounded bg-zinc-100 p-2 text-xs dark:bg-zinc-800" data-testid="uninstall-command">{pick.plan.command}</pre>
              ) : pick ? (
                <p className="mt-2 text-xs text-red-600">{t("appsPage.cannotUninstall")}{pick.unavailable_reason ? ` ${pick.unavailable_reason}` : ""}</p>
              ) : null}
              {pick?.plan?.native && <p className="mt-1 text-xs text-zinc-500">{t("appsPage.nativeNote")}</p>}
              {pick?.reinstalled_by_updater && <p className="mt-1 text-xs text-amber-600">{t("appsPage.reinstallNote")}</p>}
            </fieldset>
          )}
          <div className="mt-5 flex justify-end gap-2">
            <button className="btn" onClick={onClose}>{t("common.cancel")}</button>
            <button className="btn btn-danger" disabled={!pick?.plan} onClick={() => onConfirm(pick!.plan)}>{t("appsPage.uninstall")}</button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function ManualDialog({ kind, tools, onClose }: { kind: "install" | "uninstall"; tools: ToolKey[]; onClose(): void }) {
  const { t } = useTranslation();
  const text = kind === "install" ? manualInstallScript(tools) : manualUninstallScript(tools);
  const copy = () =>
    invoke("copy_text_to_clipboard", { text }).then(
      () => toast.success(t("appsPage.copied")),
      (e) => toast.error(t("appsPage.copyFailed"), { description: errorText(e) }),
    );
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 flex max-h-[85vh] w-[720px] max-w-[94vw] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{t(kind === "install" ? "appsPage.manualInstall" : "appsPage.manualUninstall")}</Dialog.Title>
          <Dialog.Description className="sr-only">{t(kind === "install" ? "appsPage.manualInstall" : "appsPage.manualUninstall")}</Dialog.Description>
          <pre className="mt-3 min-h-0 flex-1 overflow-auto whitespace-pre rounded bg-zinc-100 p-3 text-xs dark:bg-zinc-800" data-testid="manual-script">{text}</pre>
          <div className="mt-4 flex justify-end gap-2">
            <button className="btn" onClick={onClose}>{t("common.close")}</button>
            <button className="btn btn-primary" onClick={() => void copy()}>{t("common.copy")}</button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
