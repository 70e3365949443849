// The providers page of one tool: header, mode panel (routed tools), sections, search, drag
// sorting, unreadable entries, the empty state and the list-level actions.
import { DndContext, PointerSensor, KeyboardSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { SortableContext, useSortable, verticalListSortingStrategy, sortableKeyboardCoordinates } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import * as Menu from "@radix-ui/react-dropdown-menu";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Suspense, lazy, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { memoizeT } from "../i18n/memo";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText, mapKimiError, mapPiError } from "../lib/api/errors";
import { openHermesWebUi as openHermesWebUiAt } from "../tools/hermesWebUi";
import { ListReadFailed } from "../shared/ListReadFailed";
import { qk, useAppMode, useProviders, useProxyStatus, useSettings, fetchProviderList } from "../lib/api/queries";
import type { Provider } from "../lib/api/types";
import { useConfirm } from "../shell/confirm";
import type { View } from "../shell/storage";
import { APP_NAMES, CAPS, PROFILE_SCOPES, type AppId } from "../app/tools";
import { copilotKey, opencodeDuplicateProblem, duplicateKey, duplicatePlacement, dropOrder, isCodexLogin, isOfficialLike, matchesSearch, needsRoutingReason, queueMoveIndices, safeWebUrl } from "./logic";
import { additiveSections, routingSections, type Actions, type ProviderSection } from "./presentation";
import { routeMessage } from "./modeLogic";
import { DshAccountCard } from "./DshAccountCard";
import { useAccountStatus } from "../accounts/status";
import { AccountsPanel } from "../accounts/AccountsPage";
import { isKindId, type KindId } from "../accounts/kinds";
import { ProviderCard, type CardCallbacks } from "./ProviderCard";
import { ProjectSwitcher } from "./ProjectSwitcher";
import { TerminalDialog } from "./TerminalDialog";
import { terminalOffer } from "./terminal";
import { WindowControls } from "../shell/WindowControls";
import { ModeDialog, logMode, type ModeDialogRequest } from "./ModeDialog";
import { ProviderPanelHost, type PanelRequest } from "./form/PanelHost";
import { ClientFileNotices, CodexNotices } from "./ModeNotices";
import { AggregationSettingsSheet, RoutingSettingsSheet } from "./RoutingSheets";
import { BUILD_SITE_MIGRATION, migrateProvider, type SiteMigration } from "./migration";
import { saveSettingsChange } from "../lib/api/settingsSave";
import { OFFICIAL_KIND, addOfficialCard, isOfficialCard, isOfficialTool, officialCardView } from "./officialCards/logic";
import { WORKBUDDY_LIVE_KEY, useOfficialAccounts } from "./officialCards/useOfficialAccounts";
import { LockedNotice } from "../accounts/LockedNotice";
import { accountsKey } from "../accounts/status";

const UsageScriptPanel = lazy(() => import("./usage/UsageScriptPanel").then((m) => ({ default: m.UsageScriptPanel })));

const KEYED_IN_LIVE = new Set(["opencode", "openclaw", "hermes", "zcode", "pi", "omp"]);
const KEYED_STORED = new Set(["mcode", "dsh", "kimi", "workbuddy"]);
const LIVE_IDS: Partial<Record<AppId, string>> = {
  opencode: "get_opencode_live_provider_ids", openclaw: "get_openclaw_live_provider_ids",
  hermes: "get_hermes_live_provider_ids", zcode: "get_zcode_live_provider_ids",
};
const IMPORTERS: Partial<Record<AppId, string>> = {
  opencode: "import_opencode_providers_from_live", openclaw: "import_openclaw_providers_from_live",
  hermes: "import_hermes_providers_from_live", zcode: "import_zcode_providers_from_live",
  "claude-desktop": "import_claude_desktop_providers_from_claude",
};
const NO_IMPORT = new Set(["pi", "omp", "mcode", "kimi", "qoder", "dsh", "workbuddy", "codebuddy"]);
const FIRST_SLICE = 12;
const NEXT_SLICE = 60;
const META_MANAGED = new Set(["kimi", "qoder", "dsh", "mcode", "codebuddy", "copilot", "workbuddy"]);

export function ProvidersPage(props: {
  app: AppId;
  canHide: boolean;
  onHide(): void;
  onOpenPage(v: View, section?: string, target?: string): void;
  // The search box's text (null: closed), kept by the caller across tools.
  search?: string | null;
  onSearch?(s: string | null | ((s: string | null) => string | null)): void;
  // The former and new site addresses; the build's own by default.
  siteMigration?: SiteMigration | null;
}) {
  const { app } = props;
  const { t: lookup } = useTranslation();
  // Every card asks for the same texts: answers are remembered for this language.
  const t = memoizeT(lookup);
  const qc = useQueryClient();
  const confirm = useConfirm();
  const settings = useSettings();
  const list = useProviders(app);
  const caps = CAPS[app];
  const mode = useAppMode(app);
  const proxy = useProxyStatus();
  const [ownSearch, setOwnSearch] = useState<string | null>(null);
  const search = props.onSearch ? props.search ?? null : ownSearch;
  const setSearch = props.onSearch ?? setOwnSearch;
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const [modeDialog, setModeDialog] = useState<ModeDialogRequest | null>(null);
  const [terminalFor, setTerminalFor] = useState<Provider | null>(null);
  const [usageFor, setUsageFor] = useState<Provider | null>(null);
  const [panel, setPanel] = useState<PanelRequest>(null);
  const [viewMode, setViewMode] = useState<"direct" | "route" | "stack">("direct");
  const [sheet, setSheet] = useState<"routing" | "stack" | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const activeMode = caps.routeMode ? mode.data?.mode ?? "direct" : "direct";
  useEffect(() => { setViewMode(activeMode); }, [activeMode]);

  const liveIds = useQuery({
    queryKey: qk.liveIds(app),
    queryFn: () => invoke<string[]>(LIVE_IDS[app]!),
    retry: false,
    enabled: !!LIVE_IDS[app],
  });
  const piState = useQuery({
    queryKey: [app, "current-state"],
    queryFn: () => invoke<any>(app === "omp" ? "get_omp_current_state" : "get_pi_current_state"),
    enabled: caps.piFamily,
    retry: false,
  });
  const defaultModel = useQuery({
    queryKey: [app, "default-model"],
    queryFn: async () => {
      if (app === "opencode") return invoke<string>("get_opencode_default_model");
      const m = await invoke<any>("get_openclaw_default_model");
      return (m?.primary as string) ?? null;
    },
    enabled: app === "opencode" || app === "openclaw",
    retry: false,
  });
  const omoIds = useQuery({
    queryKey: ["opencode", "omo-current"],
    queryFn: async () => {
      const [omo, slim] = await Promise.all([
        invoke<string | null>("get_current_omo_provider_id").catch(() => null),
        invoke<string | null>("get_current_omo_slim_provider_id").catch(() => null),
      ]);
      return { omo, slim };
    },
    enabled: app === "opencode",
  });
  // Read once per start: a routed mode that could not reconnect and fell back to direct.
  const attachFailures = useQuery({
    queryKey: ["startup-attach-failures"],
    queryFn: () => invoke<{ appType: string; stack?: boolean; error?: string }[]>("take_startup_attach_failures"),
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
    enabled: caps.routeMode,
  });
  const attachFailure = (attachFailures.data ?? []).find((f) => f.appType === app);
  const dismissAttachFailure = () =>
    qc.setQueryData(["startup-attach-failures"], (old: any[] | undefined) => (old ?? []).filter((f) => f.appType !== app));
  const unreadable = useQuery({
    queryKey: qk.unreadable(app),
    queryFn: () => invoke<{ id: string; name?: string; error?: string }[]>("get_unreadable_providers", { app }),
    retry: false,
  });
  const failover = useQuery({
    queryKey: qk.autoFailoverEnabled(app),
    queryFn: () => invoke<boolean>("get_auto_failover_enabled", { appType: app }),
    enabled: caps.routeMode && activeMode === "route",
    retry: false,
  });
  const queue = useQuery({
    queryKey: qk.failoverQueue(app),
    queryFn: () => invoke<{ providerId: string; sortIndex?: number }[]>("get_failover_queue", { appType: app }),
    enabled: caps.routeMode && activeMode === "route" && failover.data === true,
    retry: false,
  });
  const stack = useQuery({
    queryKey: qk.stack(app),
    queryFn: () => invoke<any>("get_proxy_stack", { appType: app }),
    // Codex always reads it: the stale-client notice shows in every view.
    enabled: caps.stack && (viewMode === "stack" || activeMode === "stack" || app === "codex"),
    retry: false,
  });

  // Ctrl+F opens (or re-focuses) the search box; Escape closes it.
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f" && !e.defaultPrevented) {
        const el = document.activeElement as HTMLElement | null;
        if (el && el !== searchRef.current && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName))) return;
        e.preventDefault();
        setSearch((s) => s ?? "");
        setTimeout(() => { searchRef.current?.focus(); searchRef.current?.select(); });
      }
    };
    window.addEventListener("keydown", on);
    return () => window.removeEventListener("keydown", on);
  }, []);

  const providers = list.data?.providers ?? [];
  // Nothing is added over a list that could not be read.
  const listUnread = list.isError && !list.data;
  const currentId = list.data?.currentProviderId ?? "";
  const name = APP_NAMES[app];
  // The accounts behind the official cards of CodeBuddy, Qoder and WorkBuddy, polled while
  // such a card is listed; the tool whose Add is switching its sign-in.
  const official = useOfficialAccounts(app, providers);
  const [officialSwitching, setOfficialSwitching] = useState<AppId | null>(null);

  const refresh = async () => {
    await qc.invalidateQueries({ queryKey: qk.providers(app) });
    await qc.invalidateQueries({ queryKey: qk.liveIds(app) });
    invoke("update_tray_menu").catch((e) => console.warn("[App] Failed to update tray menu", e));
  };
  const showError = (title: string, e: unknown) => {
    const text = errorText(e) || t("common.unknown");
    const mapped = caps.piFamily ? mapPiError(text) : app === "kimi" ? mapKimiError(text) : null;
    toast.error(title, { description: mapped ? t(mapped.key, mapped.values) : text });
  };

  const inConfig = (p: Provider) => {
    if (META_MANAGED.has(app)) return p.meta?.liveConfigManaged === true;
    if (LIVE_IDS[app]) return (liveIds.data ?? []).includes(p.id);
    if (caps.piFamily) return Array.isArray(piState.data?.enabledProviderIds) && piState.data.enabledProviderIds.includes(p.id);
    return true;
  };

  // ---- actions ----
  const switchTo = async (p: Provider, opts?: { viaDirect?: boolean; skipWarning?: boolean }) => {
    const takenOver = !!proxy.data?.running && activeMode !== "direct";
    const reasonKey = needsRoutingReason(app, p);
    let warned = false;
    if (!takenOver && reasonKey && !opts?.skipWarning && caps.routeMode) {
      warned = true;
      toast.warning(t("mode.switchNeedsRouting", { reason: t(reasonKey) }));
      console.info(`[SWITCH] ${app} 直连切到 ${p.id}，提示需要路由：${t(reasonKey)}`);
    }
    if (takenOver && isOfficialLike(app, p) && !isCodexLogin(app, p)) {
      toast.error(t("mode.officialRefused"), { duration: 6000 });
      console.info(`[SWITCH] ${app} 拒绝切到 ${p.id}：路由模式下不能切到官方供应商`);
      return;
    }
    if (opts?.viaDirect) {
      setModeDialog({ kind: "direct", useProvider: p.id });
      return;
    }
    try {
      const result = await invoke<any>("switch_provider", { id: p.id, app });
      await refresh();
      if (app === "claude" && settings.data?.enableClaudePluginIntegration)
        invoke("apply_claude_plugin_config", { official: p.category === "official" }).catch((e) =>
          toast.error(errorText(e) || t("notifications.pluginSyncFailed"), { duration: 4200 }),
        );
      const split = result?.codexHistorySplit as { previousBucket?: string; lockedThreads?: number } | undefined;
      const splitText = split
        ? t("notifications.historySplit", {
            count: split.lockedThreads ?? 0,
            previous: t(split.previousBucket === "openai" ? "notifications.historyOfficial" : "notifications.historyThirdParty"),
          })
        : undefined;
      for (const w of (result?.warnings ?? []) as string[]) {
        if (w.startsWith("codex_auth_cleanup_failed")) toast.warning(t("notifications.codexAuthCleanupFailed"), { duration: 6000 });
        else if (w.startsWith("omo_variant_cleanup_failed")) toast.warning(t("notifications.omoCleanupFailed"), { duration: 6000 });
      }
      if ((result?.warnings ?? []).some((w: string) => !w.startsWith("codex_auth_cleanup_failed") && !w.startsWith("omo_variant_cleanup_failed")))
        toast.warning(t("notifications.backfillFailed"), { duration: 5000 });
      if (warned) {
        if (splitText) toast.info(splitText, { duration: 6000 });
        return;
      }
      if (result?.route) {
        toast.success(routeMessage(t, app, name, result.route, p.name));
        return;
      }
      const byTool: Record<string, string> = {
        codex: "notifications.switchRestartCodex", gemini: "notifications.switchRestartGemini", grokbuild: "notifications.switchRestartGrok",
        "claude-desktop": "notifications.switchRestartDesktop", agy: "notifications.switchAgy",
      };
      toast.success(t(byTool[app] ?? (caps.additive && app !== "hermes" && app !== "kimi" ? "provider.addedToConfig" : "notifications.switchSuccess")), {
        description: splitText,
        duration: splitText ? 6000 : undefined,
      });
    } catch (e) {
      const text = errorText(e) || t("common.unknown");
      toast.error(t("notifications.switchFailedTitle"), {
        description: t("notifications.switchFailed", { error: text }),
        duration: 6000,
        action: { label: t("common.copy"), onClick: () => invoke("copy_text_to_clipboard", { text }).catch(() => {}) },
      });
    }
  };

  // The "Add" of additive tools: Pi-family tools enable through the switch, kimi, copilot and
  // qoder add to their configuration, every other tool switches.
  const addToConfig = async (p: Provider) => {
    if (caps.piFamily) {
      try {
        await invoke("switch_provider", { id: p.id, app });
        await refresh();
        toast.success(t(`provider.enabledIn.${app}`));
      } catch (e) {
        showError(t(`provider.enableFailed.${app}`), e);
      }
      return;
    }
    if (app !== "kimi" && app !== "copilot" && app !== "qoder") return switchTo(p);
    try {
      await invoke("add_provider_to_live_config", { id: p.id, app });
      await refresh();
      toast.success(t("provider.addedToConfig"));
    } catch (e) {
      toast.error(t("provider.addFailed", { error: errorText(e) || t("common.unknown") }));
    }
  };

  // Add on an official account card: the tool is switched to the card's account, then its
  // accounts and the list are read again.
  const addOfficial = async (p: Provider) => {
    if (!isOfficialTool(app)) return;
    const kind = OFFICIAL_KIND[app];
    setOfficialSwitching(app);
    try {
      await addOfficialCard(app, p, {
        invoke, t, toast, errorText,
        refresh: async () => {
          await Promise.all([
            qc.invalidateQueries({ queryKey: qk.managedAuthStatus(kind) }),
            qc.invalidateQueries({ queryKey: accountsKey(kind) }),
            app === "workbuddy" ? qc.invalidateQueries({ queryKey: WORKBUDDY_LIVE_KEY }) : undefined,
          ]);
          await refresh();
        },
      });
    } finally {
      setOfficialSwitching(null);
    }
  };
  const latestAddOfficial = useRef(addOfficial);
  latestAddOfficial.current = addOfficial;

  const removeFromConfig = async (p: Provider) => {
    const ok = await confirm({
      title: t("confirm.removeProvider"),
      message: t("confirm.removeProviderMessage", { name: p.name }),
      confirmText: t("common.remove"),
    });
    if (!ok) return;
    try {
      await invoke("remove_provider_from_live_config", { id: p.id, app });
      await refresh();
      toast.success(t(caps.piFamily ? `provider.removedFrom.${app}` : "provider.removedFromConfig"));
    } catch (e) {
      await refresh();
      showError(t("provider.removeFailed"), e);
    }
  };

  const deleteProvider = async (p: Provider, unreadableEntry = false) => {
    const ok = await confirm(
      unreadableEntry
        ? { title: t("unreadableEntry.deleteTitle"), message: t("unreadableEntry.deleteMessage", { name: p.name || p.id }), confirmText: t("provider.delete") }
        : { title: t("confirm.deleteProvider"), message: t("confirm.deleteProviderMessage", { name: p.name }), confirmText: t("provider.delete") },
    );
    if (!ok) return;
    try {
      await invoke("delete_provider", { id: p.id, app });
      toast.success(t("notifications.deleteSuccess"));
    } catch (e) {
      toast.error(unreadableEntry ? errorText(e) || t("common.unknown") : t("notifications.deleteFailed", { error: errorText(e) || t("common.unknown") }));
    }
    await qc.invalidateQueries({ queryKey: qk.unreadable(app) });
    await refresh();
  };

  const duplicate = async (p: Provider) => {
    const problem = app === "opencode" ? opencodeDuplicateProblem(p) : null;
    if (problem) return void toast.error(t(problem));
    try {
      let id: string;
      let addToLive = true;
      if (KEYED_IN_LIVE.has(app) || KEYED_STORED.has(app)) {
        const taken = new Set(providers.map((x) => x.id));
        if (KEYED_IN_LIVE.has(app) && LIVE_IDS[app]) {
          try {
            for (const x of await invoke<string[]>(LIVE_IDS[app]!)) taken.add(x);
          } catch (e) {
            toast.error(t("provider.readIdsFailed"), { description: errorText(e) });
            return;
          }
        }
        id = duplicateKey(p.id, taken);
        addToLive = false;
      } else if (app === "copilot" && !isOfficialLike(app, p)) {
        id = duplicateKey(copilotKey(p.id), providers.map((x) => x.id));
      } else id = crypto.randomUUID();
      if (app === "agy") addToLive = false;
      const { copyIndex, updates } = duplicatePlacement(providers, p);
      if (updates.length > 0) {
        try {
          await invoke("update_providers_sort_order", { updates, app });
        } catch {
          toast.error(t("provider.sortUpdateFailed"));
          return;
        }
      }
      const copy: Provider = {
        ...structuredClone(p),
        id,
        name: `${p.name} copy`,
        sortIndex: copyIndex,
        createdAt: Date.now(),
      };
      await invoke("add_provider", { provider: copy, app, addToLive });
      await refresh();
      toast.success(t("notifications.providerAdded"));
    } catch (e) {
      toast.error(t("notifications.addFailed", { error: errorText(e) || t("common.unknown") }));
      await refresh();
    }
  };

  const testProvider = async (p: Provider) => {
    setTesting((s) => new Set(s).add(p.id));
    try {
      const r = await invoke<any>("stream_check_provider", { appType: app, providerId: p.id });
      if (r?.status === "operational") toast.success(t("streamCheck.operational", { providerName: p.name, responseTimeMs: r.responseTimeMs }));
      else if (r?.status === "degraded") toast.warning(t("streamCheck.degraded", { providerName: p.name, responseTimeMs: r.responseTimeMs }));
      else toast.error(t("streamCheck.failed", { providerName: p.name, message: r?.message ?? "" }), { description: t(`streamCheck.hint.${["blocked", "refused", "timeout", "dns", "tls"].includes(r?.errorKind) ? r.errorKind : "other"}`), duration: 8000 });
    } catch (e) {
      toast.error(t("streamCheck.error", { providerName: p.name, error: errorText(e) || t("common.unknown") }));
    } finally {
      setTesting((s) => { const n = new Set(s); n.delete(p.id); return n; });
    }
  };

  const openWebsite = (url: string) => {
    const safe = safeWebUrl(url);
    if (!safe) return;
    invoke("open_external", { url: safe }).catch((e) => toast.error(errorText(e) || t("provider.openLinkFailed")));
  };

  const queueChange = async (p: Provider, add: boolean) => {
    try {
      await invoke(add ? "add_to_failover_queue" : "remove_from_failover_queue", { appType: app, providerId: p.id });
    } catch (e) {
      toast.error(t(add ? "failover.addFailed" : "failover.removeFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    await qc.invalidateQueries({ queryKey: qk.failoverQueue(app) });
    await qc.invalidateQueries({ queryKey: qk.providers(app) });
  };
  const queueMove = async (p: Provider, dir: -1 | 1) => {
    const q = queue.data ?? [];
    const updates = queueMoveIndices(q, (id) => providers.find((x) => x.id === id)?.sortIndex, p.id, dir);
    if (!updates) return;
    try {
      await invoke("update_providers_sort_order", { updates, app });
      toast.success(t("failover.moved", { name: p.name, position: updates.findIndex((u) => u.id === p.id) + 1 }));
    } catch (e) {
      toast.error(errorText(e) || t("provider.sortUpdateFailed"));
    }
    await qc.invalidateQueries({ queryKey: qk.failoverQueue(app) });
    await refresh();
  };
  const stackMember = async (p: Provider, enabled: boolean) => {
    try {
      const notice = await invoke<any>("set_proxy_stack_member", { appType: app, providerId: p.id, enabled });
      const restart = app === "codex" || app === "claude-desktop";
      toast.success(t(restart ? "mode.stackSavedRestart" : "mode.stackSaved", { client: name }), {
        description: enabled ? t("mode.stackPickAgain") : undefined,
      });
      if (typeof notice === "string" && notice) toast.warning(t(`provider.${notice}`));
    } catch (e) {
      // The membership command fails with { partial, message }: a partial failure left a write
      // that the next change or a restart finishes.
      if (e && typeof e === "object" && (e as any).partial === true)
        toast.warning(t("mode.stackPartial"), { description: errorText(e) });
      else toast.error(t("mode.stackSaveFailed", { error: errorText(e) || t("common.unknown") }));
    }
    await qc.invalidateQueries({ queryKey: qk.stack(app) });
    await qc.invalidateQueries({ queryKey: qk.providers(app) });
  };
  const routeHere = (p: Provider) => switchTo(p);
  const setStackDefault = async (p: Provider) => {
    if (activeMode === "stack") return switchTo(p);
    try {
      const route = await invoke<{ kind?: string; clientConfigChanged?: boolean } | null>("set_proxy_route", { appType: app, providerId: p.id });
      toast.success(routeMessage(t, app, name, route ?? { kind: "remembered" }, p.name));
    } catch (e) {
      toast.error(t("mode.setDefaultFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    await qc.invalidateQueries({ queryKey: qk.appMode(app) });
    await refresh();
  };

  const setFailover = async (on: boolean) => {
    if (on && !settings.data?.failoverConfirmed) {
      const ok = await confirm({
        title: t("mode.failoverConfirmTitle"),
        message: t("mode.failoverConfirmBody"),
        confirmText: t("mode.failoverConfirmButton"),
        variant: "info",
      });
      if (!ok) return;
      try {
        await saveSettingsChange({ failoverConfirmed: true });
        await qc.invalidateQueries({ queryKey: qk.settings() });
      } catch (e) {
        toast.error(t("mode.operationFailed", { detail: errorText(e) || t("common.unknown") }));
        return;
      }
    }
    const before = failover.data === true;
    qc.setQueryData(qk.autoFailoverEnabled(app), on);
    try {
      await invoke("set_auto_failover_enabled", { appType: app, enabled: on });
      toast.success(t(on ? "mode.failoverOn" : "mode.failoverOff", { app: name }));
      await qc.invalidateQueries({ queryKey: qk.failoverQueue(app) });
    } catch (e) {
      qc.setQueryData(qk.autoFailoverEnabled(app), before);
      toast.error(t("mode.operationFailed", { detail: errorText(e) || t("common.unknown") }));
    }
  };

  const openHermesWebUi = () => openHermesWebUiAt(null, t, confirm);

  const startService = async () => {
    try {
      await invoke("start_proxy_server");
    } catch (e) {
      toast.error(t("mode.serviceStartFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    await qc.invalidateQueries({ queryKey: qk.proxyStatus() });
  };

  const setDefault = async (p: Provider, model?: string) => {
    if (app === "hermes" || app === "kimi") return switchTo(p);
    // A model picked from a menu drawn before the card's models last changed.
    const fresh = ((qc.getQueryData(qk.providers(app)) as { providers?: Provider[] } | undefined)?.providers ?? []).find((x) => x.id === p.id);
    if (model !== undefined && !(fresh && modelIdsOf(fresh).includes(model))) return void toast.error(t("provider.modelVanished"));
    try {
      if (app === "opencode") {
        const models = Object.keys(p.settingsConfig?.models ?? {});
        if (models.length === 0) return void toast.error(t("provider.noModels"));
        await invoke("set_opencode_default_model", { model: `${p.id}/${models[0]}` });
      } else if (app === "openclaw") {
        const models = ((p.settingsConfig?.models ?? []) as any[]).filter((m) => typeof m?.id === "string" && m.id !== "");
        if (models.length === 0) return void toast.error(t("provider.noModels"));
        const old = (await invoke<any>("get_openclaw_default_model")) ?? {};
        const primary = `${p.id}/${models[0].id}`;
        await invoke("set_openclaw_default_model", { model: { ...old, primary, fallbacks: (old.fallbacks ?? []).filter((f: string) => f !== primary) } });
      } else if (app === "qoder") {
        await invoke("set_qoder_default_model", { providerId: p.id, model: model ?? null });
      }
      toast.success(t("provider.defaultModelSet"));
    } catch (e) {
      toast.error(errorText(e) || t("provider.defaultModelFailed"));
    }
    await qc.invalidateQueries({ queryKey: [app, "default-model"] });
    await refresh();
  };

  const actions: Actions = {
    switchTo: (p, o) => void switchTo(p, o),
    needsRoutingDialog: async (p, reason) => {
      const dialog = `「${p.id} 需要路由」确认框`;
      logMode(app, dialog, "弹出");
      const r = await confirm({
        title: t("mode.needsRoutingTitle", { provider: p.name }),
        message: t("mode.needsRoutingLead", { provider: p.name, reason, app: name }),
        confirmText: t("mode.startRoutingAndUse"),
        altText: app === "claude-desktop" ? undefined : t("mode.switchAnyway"),
        variant: "info",
      });
      if (!r) return logMode(app, dialog, "取消");
      if (r.alt) {
        logMode(app, dialog, "仍然直连切换");
        void switchTo(p, { skipWarning: true });
      } else {
        logMode(app, dialog, "开始路由并使用");
        setModeDialog({ kind: "enter", target: "route", preselect: p.id });
      }
    },
    addToConfig: (p) => void addToConfig(p),
    removeFromConfig: (p) => void removeFromConfig(p),
    setDefault: (p, m) => void setDefault(p, m),
    routeHere: (p) => void routeHere(p),
    queueAdd: (p) => void queueChange(p, true),
    queueRemove: (p) => void queueChange(p, false),
    queueMove: (p, d) => void queueMove(p, d),
    stackMember: (p, e) => void stackMember(p, e),
    stackDefault: (p) => void setStackDefault(p),
    openTerminal: (p) => setTerminalFor(p),
    disableOmo: async (slim) => {
      try {
        await invoke(slim ? "disable_current_omo_slim" : "disable_current_omo");
        toast.success(t("provider.omoDisabled"));
      } catch (e) {
        toast.error(t("provider.omoDisableFailed", { error: errorText(e) || t("common.unknown") }));
      }
      await qc.invalidateQueries({ queryKey: ["opencode", "omo-current"] });
      await refresh();
    },
  };

  // The cards' handlers always run the latest actions, whatever render built the presentation
  // (the proxy state, for one, changes without the sections being rebuilt).
  const latestActions = useRef(actions);
  latestActions.current = actions;
  const stableActions = useMemo(
    () =>
      new Proxy({} as Actions, {
        get: (_target, key) => (...args: unknown[]) => (latestActions.current as any)[key](...args),
      }),
    [],
  );

  // DeepSeek Harness lists its signed-in DeepSeek account among the added providers.
  const dshAccount = useAccountStatus("dsh_account", { enabled: app === "dsh" });
  // The sign-in centre's group opened beside a provider form's account choice.
  const [accountsPanel, setAccountsPanel] = useState<KindId | null>(null);
  const dshShown = app === "dsh" && (dshAccount.data?.rows.length ?? 0) > 0;
  const sections: ProviderSection[] = useMemo(() => {
    const shown = providers.filter((p) => matchesSearch(p, search ?? ""));
    if (caps.routeMode)
      return routingSections(t, app, viewMode, shown, currentId, mode.data ?? { mode: "direct" }, {
        failover: failover.data === true,
        queue: queue.data ?? [],
        stackMembers: ((stack.data?.members ?? []) as any[]).map((m) => m.providerId),
        stackModels: Object.fromEntries(((stack.data?.members ?? []) as any[]).map((m) => [m.providerId, (m.modelIds ?? []).length])),
      }, stableActions);
    const accounts = official.state;
    const s = additiveSections(t, app, shown, currentId, inConfig, stableActions, {
      defaultModel: defaultModel.data, appName: name, omoId: omoIds.data?.omo, omoSlimId: omoIds.data?.slim, extraAdded: dshShown ? 1 : 0,
      official: accounts && isOfficialTool(app) ? {
        view: (p) => (isOfficialCard(app, p) ? officialCardView(app, p, accounts, { switching: officialSwitching === app, currentProviderId: currentId }) : null),
        add: (p) => void latestAddOfficial.current(p),
      } : undefined,
    });
    if (caps.piFamily && piState.isError)
      for (const sec of s) for (const it of sec.items) {
        it.presentation.deleteDisabledReason = t("pi.current.stateUnavailableHint");
        it.presentation.buttons = it.presentation.buttons.map((b) => (b.key === "add" ? { ...b, disabledReason: t("pi.current.stateUnavailableHint") } : b));
      }
    return s;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [providers, currentId, search, viewMode, mode.data, failover.data, queue.data, stack.data, liveIds.data, piState.data, piState.isError, defaultModel.data, omoIds.data, dshShown, official.state, officialSwitching, t]);

  // Moves a card off the maker's former site. The card and its current-ness are read again first:
  // a change since the menu opened stops the migration.
  const siteMigration = props.siteMigration === undefined ? BUILD_SITE_MIGRATION : props.siteMigration;
  const migrate = async (p: Provider) => {
    const wasCurrent = p.id === currentId;
    const ok = await confirm({ title: t("provider.migrateTitle"), message: t("provider.migrateMessage"), confirmText: t("common.confirm"), variant: "info" });
    if (!ok) return;
    try {
      const fresh = await fetchProviderList(app);
      const stored = fresh.providers.find((x) => x.id === p.id);
      if (!stored || JSON.stringify(stored) !== JSON.stringify(p) || (fresh.currentProviderId === p.id) !== wasCurrent) {
        toast.error(t("provider.migrateStateChanged"));
        await refresh();
        return;
      }
      let base: Record<string, any> = stored.settingsConfig ?? {};
      if (caps.editorView) {
        try {
          const v = await invoke<{ settings?: Record<string, any> }>("get_provider_editor_view", {
            app, settingsConfig: base, category: stored.category ?? null, providerId: stored.id,
            ...(app === "codex" ? { meta: stored.meta ?? null } : {}),
          });
          if (v?.settings) base = v.settings;
        } catch (e) {
          console.warn("[providers] editor view unavailable for the migration", e);
        }
      }
      const moved = migrateProvider(app, stored, siteMigration, base) ?? migrateProvider(app, stored, siteMigration);
      if (!moved) return;
      await invoke("update_provider", { provider: moved, app, originalId: p.id, editorSave: { base, onConflict: "refuse" } });
      await refresh();
      toast.success(wasCurrent ? t("provider.migratedCurrent", { app: app === "codex" ? "Codex" : "Claude Code" }) : t("provider.migratedBackup"));
    } catch (e) {
      toast.error(t("providerForm.updateFailed", { error: errorText(e) || t("common.unknown") }));
      await refresh();
    }
  };

  const callbacks: CardCallbacks = {
    migrationOffered: (p) => !!migrateProvider(app, p, siteMigration),
    onMigrate: (p) => void migrate(p),
    onEdit: (p) => setPanel({ kind: "edit", provider: p }),
    onDelete: (p) => void deleteProvider(p),
    onDuplicate: (p) => void duplicate(p),
    onTest: (p) => void testProvider(p),
    onOpenWebsite: openWebsite,
    onOpenTerminal: (p) => setTerminalFor(p),
    onConfigureUsage: (p) => setUsageFor(p),
  };
  const terminalFor_ = (p: Provider) => {
    if (!["claude", "codex", "agy", "grokbuild", "copilot"].includes(app)) return undefined;
    const o = terminalOffer(app, p, p.id === currentId, inConfig(p));
    if (!o.offered) return undefined;
    return { disabledReason: o.disabledKey ? t(o.disabledKey) : undefined, isolated: o.isolated };
  };

  const onDragEnd = async (e: DragEndEvent) => {
    const updates = dropOrder(providers, String(e.active.id), e.over ? String(e.over.id) : null);
    if (!updates) return;
    qc.setQueryData(qk.providers(app), (old: any) => old && { ...old, providers: updates.map((u) => ({ ...providers.find((p) => p.id === u.id)!, sortIndex: u.sortIndex })) });
    try {
      await invoke("update_providers_sort_order", { updates, app });
      toast.success(t("provider.sortUpdated"));
    } catch {
      toast.error(t("provider.sortUpdateFailed"));
    }
    if (caps.localProxy) await qc.invalidateQueries({ queryKey: qk.failoverQueue(app) });
    await refresh();
  };

  const importLive = async () => {
    try {
      const cmd = IMPORTERS[app];
      const r = cmd ? await invoke<number>(cmd) : await invoke<boolean>("import_default_config", { app });
      await refresh();
      if (r) toast.success(t("provider.importedDefault"));
      else toast.info(t("provider.noProviders"));
    } catch (e) {
      toast.error(errorText(e) || t("settings.importFailed"));
      await refresh();
    }
  };

  // Long lists render the first screenful at once and the rest in slices on later frames, so
  // the page answers input while the tail is still being added.
  const total = sections.reduce((n, s) => n + s.items.length, 0);
  const [limit, setLimit] = useState(FIRST_SLICE);
  useEffect(() => {
    if (limit >= total) return;
    const id = requestAnimationFrame(() => setLimit((l) => l + NEXT_SLICE));
    return () => cancelAnimationFrame(id);
  }, [limit, total]);
  let budget = limit;

  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 8 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  const showSearch = settings.data?.showProviderSearch !== false;
  const canImport = !NO_IMPORT.has(app);

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{name}</h1>
        {caps.routeMode && <ModePill app={app} providers={providers} currentId={currentId} failover={failover.data === true} running={!!proxy.data?.running} members={stack.data?.members} />}
        <div className="flex-1" />
        {PROFILE_SCOPES[app] && settings.data?.showProfileSwitcher && <ProjectSwitcher app={app} />}
        {app === "hermes" && (
          <button className="btn btn-sm" onClick={() => void openHermesWebUi()}>{t("hermes.webui.button")}</button>
        )}
        {showSearch && (
          <button className="iconbtn" title={t("provider.searchTooltip", { shortcut: "Ctrl+F" })} aria-label={t("provider.searchTooltip", { shortcut: "Ctrl+F" })} onClick={() => setSearch((s) => (s === null ? "" : null))}>
            <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden fill="none" stroke="currentColor" strokeWidth="1.6"><circle cx="7" cy="7" r="4.5" /><path d="M10.5 10.5 14 14" /></svg>
          </button>
        )}
        <button className="btn btn-primary btn-sm" data-tour="add" disabled={listUnread} onClick={() => setPanel({ kind: "add" })}>{t("provider.addProvider")}</button>
        <Menu.Root>
          <Menu.Trigger className="iconbtn" aria-label={t("header.moreActions", { name })}>⋯</Menu.Trigger>
          <Menu.Portal>
            <Menu.Content className="menu" align="end">
              <Menu.Item className="menuitem" onSelect={() => props.onOpenPage("sessions")}>{t("header.viewSessions")}</Menu.Item>
              {app !== "openclaw" && app !== "hermes" && <Menu.Item className="menuitem" onSelect={() => props.onOpenPage("usage")}>{t("header.viewUsage")}</Menu.Item>}
              <Menu.Item className="menuitem" onSelect={() => props.onOpenPage("settings", "appConfig", app)}>{t("header.configDirectory")}</Menu.Item>
              <Menu.Item className="menuitem" onSelect={() => props.onOpenPage("apps")}>{t("header.installUpgrade")}</Menu.Item>
              <Menu.Separator className="menusep" />
              <Menu.Item className="menuitem" disabled={!props.canHide} onSelect={props.onHide}>{t("header.hideFromSidebar")}</Menu.Item>
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
        <WindowControls />
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {caps.routeMode && (
          <div role="tablist" aria-label={t("mode.connectionMode")} data-tour="modes" className="mb-3 flex gap-1">
            {(["direct", "route", ...(caps.stack ? ["stack"] : [])] as ("direct" | "route" | "stack")[]).map((m) => (
              <button key={m} role="tab" aria-selected={viewMode === m} className={`btn btn-sm ${viewMode === m ? "btn-primary" : ""}`} onClick={() => setViewMode(m)}>
                {t(`mode.name.${m}`)}
                {activeMode === m && <span className="ml-1 inline-block h-1.5 w-1.5 rounded-full bg-emerald-500" aria-label={t("mode.active")} />}
              </button>
            ))}
            <span
              className="iconbtn cursor-help"
              role="img"
              tabIndex={0}
              aria-label={t("mode.helpTitle")}
              title={[t("mode.helpTitle"), ...(["direct", "route", ...(caps.stack ? ["stack"] : [])] as string[]).map((m) => t(`mode.help.${m}`))].join("\n")}
            >
              ?
            </span>
            {viewMode === "route" && activeMode === "route" && caps.localProxy && (
              <label className="ml-auto flex items-center gap-2 text-sm">
                <input type="checkbox" role="switch" checked={failover.data === true} onChange={(e) => void setFailover(e.target.checked)} />
                {t("mode.failover")}
              </label>
            )}
            {viewMode === "route" && activeMode === "route" && (
              <button className={`btn btn-sm ${caps.localProxy ? "" : "ml-auto"}`} onClick={() => setSheet("routing")}>{t("mode.routingSettings")}</button>
            )}
            {viewMode === "stack" && activeMode === "stack" && app === "codex" && (
              <button className="btn btn-sm ml-auto" onClick={() => setSheet("stack")}>{t("mode.aggregationSettings")}</button>
            )}
          </div>
        )}
        {caps.routeMode && activeMode !== "direct" && proxy.data && !proxy.data.running && (
          <div className="notice notice-warning" role="status">
            {t("mode.serviceDown", { app: name, mode: t(`mode.name.${activeMode}`) })}
            <div className="mt-2 flex gap-2">
              <button className="btn btn-sm btn-primary" onClick={startService}>{t("mode.startService")}</button>
              <button className="btn btn-sm" onClick={() => setModeDialog({ kind: "direct" })}>{t("mode.backToDirect")}</button>
            </div>
          </div>
        )}
        {caps.routeMode && <ClientFileNotices app={app} />}
        {attachFailure && (
          <div className="notice notice-warning flex items-start gap-2" role="status" data-testid="attach-failure">
            <div className="flex-1">
              <div>{t("mode.attachFailed", { mode: t(`mode.name.${attachFailure.stack ? "stack" : "route"}`), app: name })}</div>
              {attachFailure.error && <div className="text-xs opacity-80">{attachFailure.error}</div>}
              <button
                className="btn btn-sm mt-2"
                onClick={() => setModeDialog({ kind: "enter", target: attachFailure.stack ? "stack" : "route", preselect: mode.data?.routeProviderId ?? undefined })}
              >
                {t("mode.retry")}
              </button>
            </div>
            <button className="iconbtn" aria-label={t("common.close")} onClick={dismissAttachFailure}>✕</button>
          </div>
        )}
        {caps.stack && <CodexNotices app={app} activeMode={activeMode} viewMode={viewMode} stack={stack.data} />}
        {caps.routeMode && viewMode !== activeMode && (
          <div className="notice flex items-center gap-3" role="status">
            <span className="flex-1">{t("mode.viewingOther", { view: t(`mode.name.${viewMode}`), app: name, active: t(`mode.name.${activeMode}`) })}</span>
            <button
              className="btn btn-sm btn-primary"
              onClick={() => setModeDialog(viewMode === "direct" ? { kind: "direct" } : { kind: "enter", target: viewMode })}
            >
              {viewMode === "direct" ? t("mode.backToDirect") : viewMode === "route" ? t("mode.startRouting") : t("mode.switchToStack")}
            </button>
          </div>
        )}
        {search !== null && (
          <div className="mb-3 flex items-center gap-2">
            <input
              ref={searchRef}
              autoFocus
              className="input flex-1"
              placeholder={t("provider.searchPlaceholder")}
              aria-label={t("provider.searchLabel")}
              title={`${t("provider.searchHint")}\n${t("provider.searchEsc")}`}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); setSearch(null); } }}
            />
            {search && <button className="btn btn-sm" onClick={() => setSearch("")}>{t("common.clear")}</button>}
            <button className="iconbtn" aria-label={t("provider.closeSearch")} onClick={() => setSearch(null)}>✕</button>
          </div>
        )}
        {LIVE_IDS[app] && liveIds.isError && (
          <div className="notice notice-warning" role="status" data-testid="live-read-failed">
            <div className="font-medium">{t("provider.liveReadFailed", { app: name })}</div>
            <div className="text-xs">{t("provider.liveReadFailedHint")}</div>
            <div className="text-xs opacity-80">{errorText(liveIds.error)}</div>
          </div>
        )}
        {caps.piFamily && piState.isError && (
          <div className="notice notice-warning" role="status">
            <div className="font-medium">{t("pi.current.stateUnavailable")}</div>
            <div className="text-xs">{t("pi.current.stateUnavailableHint")}</div>
            <div className="text-xs opacity-80">{(() => { const text = errorText(piState.error); const m = mapPiError(text); return m ? t(m.key, m.values) : text; })()}</div>
          </div>
        )}
        {official.state?.locked && <LockedNotice locked={official.state.locked} />}
        {(unreadable.data ?? []).map((u) => (
          <div key={u.id} className="notice notice-danger" role="alert" data-testid="unreadable-notice">
            <div className="font-medium">{t("unreadableEntry.title", { name: u.name || u.id })}</div>
            <div className="text-xs">{t("unreadableEntry.hint")}</div>
            {u.error && <div className="text-xs opacity-80">{u.error}</div>}
            <button className="btn btn-sm btn-danger mt-1" onClick={() => deleteProvider({ id: u.id, name: u.name || u.id }, true)}>{t("provider.delete")}</button>
          </div>
        ))}
        {list.isLoading ? (
          <div className="flex flex-col gap-2">{[0, 1, 2].map((i) => <div key={i} className="h-[60px] rounded-lg border border-dashed border-zinc-300" />)}</div>
        ) : list.isError && !list.data ? (
          <ListReadFailed testId="providers-read-failed" error={list.error} retrying={list.isFetching} onRetry={() => void list.refetch()} onOpenData={() => props.onOpenPage("settings", "data")} />
        ) : providers.length === 0 && !dshShown ? (
          <div className="flex flex-col items-center gap-3 py-16 text-center" data-testid="empty-state">
            <h2 className="font-semibold">{t("provider.noProviders")}</h2>
            {caps.editorView && <p className="max-w-md text-xs text-zinc-500">{t("provider.editorViewNote")}</p>}
            <div className="flex gap-2">
              {canImport && <button className="btn" onClick={importLive}>{app === "claude-desktop" ? t("provider.importFromClaude") : t("provider.importCurrent")}</button>}
              {!caps.piFamily && <button className="btn btn-primary" onClick={() => setPanel({ kind: "add" })}>{t("provider.addProvider")}</button>}
            </div>
          </div>
        ) : search && sections.every((s) => s.items.length === 0) ? (
          <div className="rounded-lg border border-dashed p-6 text-center text-sm text-zinc-500">{t("provider.noSearchResults")}</div>
        ) : (
          <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
            <SortableContext items={providers.map((p) => p.id)} strategy={verticalListSortingStrategy}>
              {sections.map((s) => { const room = Math.max(0, budget); budget -= s.items.length; return (
                <section key={s.key} className="mb-4" data-section={s.key}>
                  {s.title && (
                    <h2 className="mb-2 text-sm font-medium text-zinc-600 dark:text-zinc-300" title={s.help ? `${s.help.title}: ${s.help.body}` : undefined}>
                      {s.title}
                      {s.note && <span className="ml-2 text-xs font-normal text-zinc-500" data-testid="section-note">{s.note}</span>}
                    </h2>
                  )}
                  {s.key === "added" && dshShown && (
                    <div className="mb-2"><DshAccountCard status={dshAccount.data!} onManage={() => props.onOpenPage("auth", undefined, "dsh_account")} t={t} /></div>
                  )}
                  {s.items.length === 0 && s.emptyText ? (
                    dshShown && s.key === "added" ? null :
                    <div className="rounded-lg border border-dashed p-4 text-center text-sm text-zinc-500">{s.emptyText}</div>
                  ) : (
                    <div className="flex flex-col gap-2">
                      {s.items.slice(0, room).map((it) => (
                        <SortableCard key={it.provider.id} id={it.provider.id}>
                          {(handle) => (
                            <ProviderCard provider={it.provider} app={app} presentation={it.presentation} isCurrent={it.provider.id === currentId} testing={testing.has(it.provider.id)} callbacks={callbacks} dragHandle={handle} terminal={terminalFor_(it.provider)} t={t} />
                          )}
                        </SortableCard>
                      ))}
                    </div>
                  )}
                </section>
              ); })}
            </SortableContext>
          </DndContext>
        )}
      </div>
      {accountsPanel && <AccountsPanel kind={accountsPanel} onClose={() => setAccountsPanel(null)} />}
      {modeDialog && (
        <ModeDialog
          app={app}
          request={modeDialog}
          activeMode={activeMode}
          providers={providers}
          routeProviderId={mode.data?.routeProviderId}
          directProviderId={mode.data?.directProviderId ?? currentId}
          onClose={() => setModeDialog(null)}
        />
      )}
      {sheet === "routing" && <RoutingSettingsSheet app={app} onClose={() => setSheet(null)} onOpenSettings={() => props.onOpenPage("settings", "routing")} />}
      {sheet === "stack" && (
        <AggregationSettingsSheet
          app={app}
          routeProviderOfficial={(() => { const p = providers.find((x) => x.id === mode.data?.routeProviderId); return !!p && isOfficialLike(app, p); })()}
          onClose={() => setSheet(null)}
        />
      )}
      {terminalFor && (
        <TerminalDialog app={app} provider={terminalFor} isolated={!!terminalFor_(terminalFor)?.isolated} onClose={() => setTerminalFor(null)} />
      )}
      {usageFor && (
        <Suspense fallback={null}>
          <UsageScriptPanel app={app} provider={usageFor} onClose={() => setUsageFor(null)} />
        </Suspense>
      )}
      <ProviderPanelHost app={app} request={panel} providers={providers} currentId={currentId} liveIds={liveIds.data} liveIdsLoading={liveIds.isLoading && !!LIVE_IDS[app]} takenOver={activeMode !== "direct"} aggregation={viewMode === "stack"} onManageAccounts={(kind) => setAccountsPanel(isKindId(kind) ? kind : null)} onClose={() => setPanel(null)} />
    </div>
  );
}

function SortableCard({ id, children }: { id: string; children: (handle: Record<string, unknown>) => React.ReactNode }) {
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id });
  return (
    <div ref={setNodeRef} style={{ transform: CSS.Transform.toString(transform ? { ...transform, x: 0 } : null), transition, zIndex: isDragging ? 10 : undefined, position: "relative" }}>
      {children({ ...attributes, ...listeners })}
    </div>
  );
}

// The header's status pill: the active mode and what it connects to, with the dot coloured
// only when that connection can work.
// The model ids a card lists: a map keyed by id, or a list of entries with `id` or `model`.
function modelIdsOf(p: Provider): string[] {
  if (typeof p.settingsConfig?.model === "string" && !Array.isArray(p.settingsConfig?.models)) return [p.settingsConfig.model];
  const models = p.settingsConfig?.models;
  if (Array.isArray(models)) return models.map((m: any) => m?.id ?? m?.model).filter((x: unknown): x is string => typeof x === "string" && x !== "");
  return models && typeof models === "object" ? Object.keys(models) : [];
}

function ModePill(props: { app: AppId; providers: Provider[]; currentId: string; failover: boolean; running: boolean; members?: { providerId: string; modelIds?: string[] }[] }) {
  const { t } = useTranslation();
  const mode = useAppMode(props.app);
  const m = mode.data?.mode ?? "direct";
  const nameOf = (id?: string | null) => props.providers.find((p) => p.id === id)?.name;
  const direct = nameOf(mode.data?.directProviderId ?? props.currentId);
  const route = nameOf(mode.data?.routeProviderId);
  const others = (Array.isArray(props.members) ? props.members : []).filter((x) => x.providerId !== mode.data?.routeProviderId);
  const value =
    m === "direct" ? direct
      : m === "route" && props.failover ? t("mode.byQueue")
        : m === "stack" && others.length > 0
          ? t("mode.pillStack", { name: route ?? t("mode.none"), count: others.length, models: others.reduce((n, x) => n + (x.modelIds?.length ?? 0), 0) })
          : route;
  const lead = t(`mode.pillLead.${m}`);
  const ok = m === "direct" ? !!direct : props.running && mode.data?.attached !== false && !!route;
  return (
    <span className="badge flex items-center gap-1" data-testid="mode-pill" title={`${lead}\n\n${value ?? t("mode.none")}`}>
      <span className={`h-1.5 w-1.5 rounded-full ${ok ? `dot-${m}` : "dot-muted"}`} />
      {t(`mode.name.${m}`)} · {value ?? t("mode.none")}
    </span>
  );
}

export { fetchProviderList };
