// The application root: current tool and view, the sidebar, the header and the content area,
// the shortcuts, and the root-level event subscriptions.
import { useQueryClient } from "@tanstack/react-query";
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Toaster, toast } from "sonner";
import { URGENT_TOASTER, liveText } from "../shared/liveText";
import { syncLanguageFromSettings } from "../i18n";
import { invoke, shellOps } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { backupsApi } from "../lib/api/bindings";
import { fetchProviderList, qk, useSettings } from "../lib/api/queries";
import { useAppearance } from "../shell/theme";
import { readStored, writeStored, zoomStep, validViewFor, type View } from "../shell/storage";
import { subscribeRootEvents } from "../lib/api/events";
import { initialNav, persistNav, type NavState } from "./navigation";
import { APP_IDS, APP_NAMES, isAppId, resolveAppOrder, visibleApps, type AppId } from "./tools";
import { Sidebar } from "./Sidebar";
import { providersPage } from "./pages";
import { AppsPage } from "../apps/AppsPage";
import { HermesMemoryView, OpenClawConfigView, WorkspaceView } from "../tools/ToolViews";
import { OpenClawWarnings } from "../tools/Warnings";
import { NoticesBar, NoticesProvider } from "./Notices";
import { EnvBanner } from "./startup/EnvBanner";
import { StartupNotices } from "./startup/StartupNotices";
import { InstallPrompt, UpdateProvider } from "./startup/UpdateProvider";
import { WindowControls } from "../shell/WindowControls";
import { useConfirm } from "../shell/confirm";
import { clearAllAreas, hasUnsavedChanges } from "../shell/unsavedGuard";
import { focusManager } from "@tanstack/react-query";
import { listen } from "../shell/bridge";
import { installContextMenuSuppression } from "../shell/contextMenu";
import { reportError } from "../shell/frontendLog";
import { DeepLinkDialog } from "../deeplink/DeepLinkDialog";
import { SettingsView } from "../settings/frame";
import { McpPage } from "../mcp/McpPage";
import { isNavigationBlocked } from "../shell/navigationBlock";
import { SkillsPage } from "../skills/SkillsPage";
import { PromptsPage } from "../prompts/PromptsPage";
import { PluginsPage } from "../plugins/PluginsPage";
import { AccountsPage } from "../accounts/AccountsPage";
import { isKindId } from "../accounts/kinds";
import { saveSettingsChange } from "../lib/api/settingsSave";

const UsagePage = lazy(() => import("../usage/UsagePage").then((m) => ({ default: m.UsagePage })));
const SessionsPage = lazy(() => import("../sessions/SessionsPage").then((m) => ({ default: m.SessionsPage })));


// The tool views of the tools that have more than the provider list.
const TOOL_TABS: Partial<Record<AppId, View[]>> = {
  openclaw: ["providers", "workspace", "openclawConfig"],
  hermes: ["providers", "hermesMemory"],
};
// The queries a damaged database does not touch (settings live in a file of their own): kept when
// the damage drops every list.
const KEPT_OVER_DAMAGE = new Set(["settings", "home", "app-version"]);
const SETTINGS_SECTIONS = ["general", "appConfig", "routing", "network", "data", "about"];

export function App() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const { theme, zoom, setZoom } = useAppearance();
  const [nav, setNavState] = useState<NavState>(initialNav);
  // The provider search survives tool switches while the page stays open.
  const [providerSearch, setProviderSearch] = useState<string | null>(null);
  // Bumped to close the provider page's dialogs (a fresh page) when the tour is started again.
  const [providersEpoch, setProvidersEpoch] = useState(0);
  const closeProviderDialogs = useCallback(() => setProvidersEpoch((n) => n + 1), []);
  const confirm = useConfirm();
  // Every navigation waits behind the unsaved-changes confirmation while an editor is changed.
  const setNav = useCallback(
    (update: (n: NavState) => NavState) => {
      if (isNavigationBlocked()) return;
      if (!hasUnsavedChanges()) return setNavState(update);
      void confirm({
        title: t("confirm.unsavedTitle"),
        message: t("confirm.unsavedMessage"),
        confirmText: t("confirm.unsavedDiscard"),
        cancelText: t("confirm.unsavedKeep"),
      }).then((answer) => {
        if (!answer) return;
        clearAllAreas();
        setNavState(update);
      });
    },
    [confirm, t],
  );
  const [collapsedPref, setCollapsedPref] = useState<boolean | null>(() => {
    const v = readStored("tallowby-sidebar-collapsed");
    return v === "true" ? true : v === "false" ? false : null;
  });
  const [narrow, setNarrow] = useState(() => window.innerWidth < 960);
  const collapsed = collapsedPref ?? narrow;

  useEffect(() => { persistNav(nav); }, [nav]);
  useEffect(() => {
    const on = () => setNarrow(window.innerWidth < 960);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);

  // Settings arrive: language, decorations.
  const languageSynced = useRef(false);
  useEffect(() => {
    if (!settings.data) return;
    if (!languageSynced.current) {
      languageSynced.current = true;
      syncLanguageFromSettings(settings.data.language).catch((e) => reportError("startup_language_sync", e));
    }
    shellOps.setDecorations(!settings.data.useAppWindowControls).catch((e) => console.warn("[App] Failed to update window decorations", e));
  }, [settings.data]);

  // Once per start: the provider lists of the other visible tools, so switching is instant.
  const prefetched = useRef(false);
  useEffect(() => {
    if (!settings.data || prefetched.current) return;
    const apps = visibleApps(resolveAppOrder(settings.data.appOrder), settings.data.visibleApps).filter((a) => a !== nav.app);
    // After the first screen settled, so the shown list does not wait behind the others.
    const id = setTimeout(() => {
      prefetched.current = true;
      // When the shown list could not be read, the others are not asked for (a damaged
      // database fails them all); each is then read when its page opens.
      if (qc.getQueryState(qk.providers(nav.app))?.status === "error") return;
      for (const app of apps) void qc.prefetchQuery({ queryKey: qk.providers(app), queryFn: () => fetchProviderList(app), gcTime: Infinity, retry: false });
    }, 1500);
    return () => clearTimeout(id);
  }, [settings.data, qc, nav.app]);

  const order = useMemo(() => resolveAppOrder(settings.data?.appOrder), [settings.data?.appOrder]);
  const visible = useMemo(() => visibleApps(order, settings.data?.visibleApps), [order, settings.data?.visibleApps]);

  // A hidden current tool gives way to the first visible one.
  useEffect(() => {
    if (settings.data && !visible.includes(nav.app)) {
      setNavState((n) => ({ ...n, app: visible[0] ?? "codex", view: validViewFor(visible[0] ?? "codex", n.view) }));
    }
  }, [visible, nav.app, settings.data]);

  const selectApp = useCallback((app: AppId) => setNav((n) => ({ ...n, app, view: "providers" })), [setNav]);
  const openPage = useCallback(
    (view: View, section?: string, target?: string) =>
      setNav((n) => {
        if (view === "settings")
          return { ...n, view, section: section && SETTINGS_SECTIONS.includes(section) ? section : "general", target, returnView: n.view === "settings" ? n.returnView : n.view };
        // The sign-in centre opens at the group of the account kind asked for.
        if (view === "auth") return { ...n, view, target: target && isKindId(target) ? target : undefined };
        if (view === n.view) return n;
        return { ...n, view };
      }),
    [setNav],
  );
  const leaveSettings = useCallback(() => setNav((n) => ({ ...n, view: n.returnView })), [setNav]);

  // Root events and the tray hand-over: subscribed once for the root's life; the handlers read
  // the latest texts and navigation through a ref.
  const latest = useRef({ t, selectApp, openPage });
  latest.current = { t, selectApp, openPage };
  useEffect(() => {
    let disposed = false;
    const offs: (() => void)[] = [];
    subscribeRootEvents(qc, {
      t: (k, v) => latest.current.t(k, v),
      onTrayNavigate: (r) => {
        if (r?.section && SETTINGS_SECTIONS.includes(r.section)) latest.current.openPage("settings", r.section);
        else if (r && isAppId(r.app)) latest.current.selectApp(r.app);
      },
    }).then((fns) => {
      if (disposed) fns.forEach((f) => f());
      else offs.push(...fns);
    });
    return () => {
      disposed = true;
      offs.forEach((f) => f());
    };
  }, [qc]);

  // The window counts as focused only while visible, not minimised and the document is shown;
  // the query cache's focus refetch follows that.
  useEffect(() => {
    let seq = 0;
    const reread = async () => {
      const mine = ++seq;
      try {
        const [visible, minimized] = await Promise.all([shellOps.isVisible(), shellOps.isMinimized()]);
        if (mine === seq) focusManager.setFocused(visible && !minimized && document.visibilityState === "visible");
      } catch {
        if (mine === seq) focusManager.setFocused(undefined);
      }
    };
    const onVis = () => void reread();
    document.addEventListener("visibilitychange", onVis);
    window.addEventListener("focus", onVis);
    let off: (() => void) | null = null;
    let disposed = false;
    listen("main-window-visibility-changed", onVis).then((f) => (disposed ? f() : (off = f)), (e) => console.warn("Failed to subscribe main-window-visibility-changed event", e));
    return () => {
      disposed = true;
      off?.();
      document.removeEventListener("visibilitychange", onVis);
      window.removeEventListener("focus", onVis);
    };
  }, []);

  // A damage the back end found in the database while running: shown at once and kept until the
  // user dismisses it or a restore succeeds, with the way out (restoring a backup, which needs no
  // restart). A page that starts after the event (another window, a reload) asks for the damage
  // the back end keeps until a restore; the notice's id shows it once when both arrive. On the
  // event every list read before it is dropped and read again, so an open page shows the
  // damaged state a fresh one shows rather than cards that invite writing into the damaged file
  // (the back end sends the event once per damage, so this cannot repeat).
  useEffect(() => {
    let off: (() => void) | null = null;
    let disposed = false;
    // In its own stack in front of every other toast, in the language shown at any time.
    const showDamage = () => {
      toast.error(liveText("databaseDamage.title"), {
        id: "database-damaged",
        toasterId: URGENT_TOASTER,
        duration: Infinity,
        closeButton: true,
        description: liveText("databaseDamage.body"),
        action: { label: liveText("databaseDamage.openBackups"), onClick: () => latest.current.openPage("settings", "data") },
      });
    };
    const onDamage = () => {
      showDamage();
      void qc.resetQueries({ predicate: (q) => !KEPT_OVER_DAMAGE.has(String(q.queryKey[0])) });
    };
    listen("database-damaged", onDamage).then((f) => (disposed ? f() : (off = f)), (e) => console.warn("Failed to subscribe database-damaged event", e));
    backupsApi.getDatabaseDamage().then(
      (damage) => {
        if (!disposed && damage != null) showDamage();
      },
      (e) => console.warn("Failed to read the database damage", e),
    );
    return () => {
      disposed = true;
      off?.();
    };
  }, [qc]);

  // Keyboard-driven focus rings: a navigation key without modifiers sets the mark, a pointer
  // press clears it.
  useEffect(() => {
    const NAV_KEYS = ["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"];
    const key = (e: KeyboardEvent) => {
      if (NAV_KEYS.includes(e.key) && !e.altKey && !e.ctrlKey && !e.metaKey) document.documentElement.dataset.keyboard = "true";
    };
    const pointer = () => delete document.documentElement.dataset.keyboard;
    window.addEventListener("keydown", key, true);
    window.addEventListener("pointerdown", pointer, true);
    return () => {
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("pointerdown", pointer, true);
    };
  }, []);

  // Report the shown provider page to the tray, again whenever the window regains focus.
  useEffect(() => {
    if (nav.view !== "providers") return;
    const report = () =>
      invoke("tray_app_page_seen", { appType: nav.app }).catch((e) => console.debug("Failed to report app page to tray", e));
    void report();
    let wasFocused = focusManager.isFocused();
    return focusManager.subscribe((focused) => {
      if (focused && !wasFocused) void report();
      wasFocused = focused;
    });
  }, [nav.app, nav.view]);

  // While the window is active the root carries "active" and, every 3 s, a 300 ms heartbeat
  // that status dots pulse on.
  useEffect(() => {
    const root = document.documentElement;
    let beat: ReturnType<typeof setInterval> | undefined;
    const apply = (focused: boolean) => {
      root.toggleAttribute("data-active", focused);
      clearInterval(beat);
      if (focused)
        beat = setInterval(() => {
          root.setAttribute("data-heartbeat", "");
          setTimeout(() => root.removeAttribute("data-heartbeat"), 300);
        }, 3000);
    };
    apply(focusManager.isFocused());
    const off = focusManager.subscribe(apply);
    return () => {
      off();
      clearInterval(beat);
    };
  }, []);

  // Window-wide shortcuts.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && !e.altKey) {
        if (e.key === ",") { e.preventDefault(); openPage("settings"); return; }
        if (e.key === "=" || e.key === "+") { e.preventDefault(); setZoom(zoomStep(zoom, 1)); return; }
        if (e.key === "-") { e.preventDefault(); setZoom(zoomStep(zoom, -1)); return; }
        if (e.key === "0") { e.preventDefault(); setZoom(1); return; }
        if (e.key === "\\") { e.preventDefault(); toggleCollapsed(); return; }
      }
      if (e.key === "Escape" && !e.defaultPrevented) {
        const el = document.activeElement as HTMLElement | null;
        const editing = el && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName));
        if (editing || document.querySelector("[role=dialog],[role=alertdialog]")) return;
        if (nav.view === "settings") leaveSettings();
        else if (nav.view === "skillsDiscovery") openPage("skills");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  // Context menu only where text is chosen or edited.
  useEffect(installContextMenuSuppression, []);

  function toggleCollapsed() {
    const next = !collapsed;
    setCollapsedPref(next);
    writeStored("tallowby-sidebar-collapsed", String(next));
  }

  const hideApp = async (app: AppId) => {
    try {
      await saveSettingsChange((stored) => ({ visibleApps: { ...(stored.visibleApps ?? {}), [app]: false } }));
      await qc.invalidateQueries({ queryKey: qk.settings() });
    } catch (e) {
      toast.error(t("header.hideFailed"), { description: errorText(e) });
    }
  };

  const ProvidersPageView = providersPage();
  return (
    <UpdateProvider>
    <NoticesProvider>
    <div className="flex h-screen overflow-hidden bg-zinc-50 text-zinc-900 dark:bg-zinc-950 dark:text-zinc-100">
      <a href="#main" className="sr-only focus:not-sr-only">{t("nav.skipToContent")}</a>
      <Sidebar
        apps={visible}
        current={nav.app}
        view={nav.view}
        collapsed={collapsed}
        onToggle={toggleCollapsed}
        onSelectApp={selectApp}
        onOpenPage={openPage}
        onLeaveSettings={leaveSettings}
        section={nav.section}
      />
      <main id="main" className="flex min-w-0 flex-1 flex-col">
        <NoticesBar />
        <EnvBanner currentApp={nav.app} />
        {TOOL_TABS[nav.app] && (TOOL_TABS[nav.app]!.includes(nav.view)) && (
          <div role="tablist" className="flex gap-1 border-b border-zinc-200 px-4 pt-2 dark:border-zinc-800">
            {TOOL_TABS[nav.app]!.map((v) => (
              <button key={v} role="tab" aria-selected={nav.view === v} className={`btn btn-sm ${nav.view === v ? "btn-primary" : ""}`} onClick={() => setNav((n) => ({ ...n, view: v }))}>
                {t(`nav.${v}`)}
              </button>
            ))}
          </div>
        )}
        {nav.app === "openclaw" && TOOL_TABS.openclaw!.includes(nav.view) && <OpenClawWarnings />}
        <Suspense fallback={<p role="status" className="p-6 text-sm text-zinc-500">{t("common.loading")}</p>}>
        {nav.view === "providers" ? (
          <ProvidersPageView
            key={`${nav.app}:${providersEpoch}`}
            app={nav.app}
            canHide={visible.length > 1}
            onHide={() => hideApp(nav.app)}
            onOpenPage={openPage}
            search={providerSearch}
            onSearch={setProviderSearch}
          />
        ) : nav.view === "settings" ? (
          <SettingsView
            section={nav.section ?? "general"}
            target={nav.target}
            onOpenPage={(v, sec) => openPage(v as View, sec)}
            onSelectApp={(a) => isAppId(a) && selectApp(a)}
          />
        ) : nav.view === "usage" ? (
          <UsagePage initialApp={nav.app} onOpenPage={(v, sec) => openPage(v, sec)} />
        ) : nav.view === "sessions" ? (
          <SessionsPage initialApp={nav.app} onOpenPage={(v, sec) => openPage(v, sec)} />
        ) : nav.view === "mcp" ? (
          <McpPage visibleApps={visible} />
        ) : nav.view === "apps" ? (
          <AppsPage />
        ) : nav.view === "workspace" && nav.app === "openclaw" ? (
          <WorkspaceView />
        ) : nav.view === "openclawConfig" && nav.app === "openclaw" ? (
          <OpenClawConfigView />
        ) : nav.view === "hermesMemory" && nav.app === "hermes" ? (
          <HermesMemoryView />
        ) : nav.view === "skills" ? (
          <SkillsPage visibleApps={visible} />
        ) : nav.view === "prompts" ? (
          <PromptsPage visibleApps={visible} initialApp={nav.app} />
        ) : nav.view === "auth" ? (
          <AccountsPage sidebar={visible} openedFor={isKindId(nav.target) ? nav.target : null} />
        ) : nav.view === "plugins" ? (
          <PluginsPage visibleApps={visible} currentApp={nav.app} />
        ) : (
          <NotAvailable title={t(`nav.${nav.view}`)} />
        )}
        </Suspense>
      </main>
      <DeepLinkDialog onSelectApp={selectApp} visibleApps={visible} />
      <InstallPrompt />
      <StartupNotices onShowPage={openPage} onTourStart={closeProviderDialogs} />
      {/* Toasts stay below every dialog (overlays start at z-50), so none covers a button the user must answer. */}
      <Toaster position="bottom-center" theme={theme} duration={2000} closeButton style={{ zIndex: 40 }} />
      <Toaster id={URGENT_TOASTER} position="bottom-right" theme={theme} closeButton style={{ zIndex: 41 }} />
    </div>
    </NoticesProvider>
    </UpdateProvider>
  );
}

function NotAvailable({ title }: { title: string }) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-1 flex-col">
      <header className="flex h-[52px] items-center border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{title}</h1>
        <div className="flex-1" />
        <WindowControls />
      </header>
      <p className="p-6 text-sm text-zinc-500" data-testid="not-available">{t("common.notAvailable")}</p>
    </div>
  );
}

export { APP_IDS, APP_NAMES };
