// The sidebar: tools in the user's order with their mode badges, the pages, and the settings
// sections while settings are open.
import { useQueries, useQuery } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { fetchAppMode, qk, useProxyStatus, useSettings, usageRange } from "../lib/api/queries";
import { invoke, shellOps } from "../shell/bridge";
import { createMoneyFormatter, compactCount, percent } from "../lib/format";
import { localeOf } from "../i18n/languages";
import type { View } from "../shell/storage";
import { useAppearance } from "../shell/theme";
import { APP_NAMES, CAPS, type AppId } from "./tools";
import { useNotices } from "./Notices";
import { useAppUpdate } from "./startup/UpdateProvider";
import { useToolUpdates } from "../apps/useToolUpdates";

// The accounts of a sign-in status answer, wherever the answer keeps them.
function accountsOf(status: unknown): unknown[] {
  if (!status || typeof status !== "object") return [];
  const s = status as Record<string, unknown>;
  return Array.isArray(s.accounts) ? s.accounts : [s];
}

const PAGES: View[] = ["mcp", "skills", "plugins", "prompts", "sessions", "auth", "usage"];
const SECTIONS = ["general", "appConfig", "routing", "network", "data", "about"];

export function Sidebar(props: {
  apps: AppId[];
  current: AppId;
  view: View;
  collapsed: boolean;
  onToggle(): void;
  onSelectApp(a: AppId): void;
  onOpenPage(v: View, section?: string): void;
  onLeaveSettings(): void;
  section?: string;
}) {
  const { t, i18n } = useTranslation();
  const proxy = useProxyStatus();
  const modes = useQueries({
    queries: props.apps.map((app) => ({ queryKey: qk.appMode(app), queryFn: () => fetchAppMode(app), staleTime: 30_000, enabled: CAPS[app].routeMode })),
  });
  const auth = useQueries({
    queries: ["github_copilot", "codex_oauth", "xai_oauth"].map((authProvider) => ({
      queryKey: qk.managedAuthStatus(authProvider),
      queryFn: () => invoke<any>("auth_get_status", { authProvider }),
      staleTime: 60_000,
      retry: false,
    })),
  });
  const reauth = auth.some((q) => accountsOf(q.data).some((a: any) => a?.requires_reauth === true || a?.reauth_required === true));
  const version = useQuery({ queryKey: qk.appVersion(), queryFn: () => shellOps.appVersion(), staleTime: Infinity });
  const { density } = useAppearance();
  const notices = useNotices();
  const appUpdate = useAppUpdate();
  const toolUpdates = useToolUpdates();
  const updateDot = appUpdate.hasUpdate && (
    <span className="ml-auto h-2 w-2 rounded-full bg-emerald-500" role="img" aria-label={t("nav.settingsUpdate")} data-testid="update-dot" />
  );
  const width = props.collapsed ? (density === "comfortable" ? "w-[60px]" : "w-[52px]") : "w-[200px]";

  if (props.view === "settings") {
    return (
      <nav aria-label={t("nav.mainNavigation")} className={`${width} flex shrink-0 flex-col border-r border-zinc-200 p-2 dark:border-zinc-800`}>
        <button className="navitem" onClick={props.onLeaveSettings}>← {t("nav.back")}</button>
        <div className="px-2 pt-3 text-xs uppercase text-zinc-500">{t("nav.settings")}</div>
        {SECTIONS.map((s) => (
          <button
            key={s}
            className={`navitem ${(props.section ?? "general") === s ? "navitem-active" : ""}`}
            aria-current={(props.section ?? "general") === s ? "page" : undefined}
            onClick={() => props.onOpenPage("settings", s)}
          >
            {t(`nav.section.${s}`)}
            {s === "about" && updateDot}
          </button>
        ))}
        <div className="mt-auto px-2 text-xs text-zinc-500">Tallowby v{version.data ?? ""}</div>
      </nav>
    );
  }

  return (
    <nav
      aria-label={t("nav.mainNavigation")}
      className={`${width} flex shrink-0 flex-col gap-0.5 overflow-y-auto border-r border-zinc-200 p-2 transition-[width] duration-200 ease-[cubic-bezier(0.2,0,0,1)] motion-reduce:transition-none dark:border-zinc-800`}
    >
      <div className="mb-2 flex items-center justify-between px-1">
        {!props.collapsed && <span className="font-semibold">Tallowby</span>}
        <button
          className="iconbtn"
          aria-label={props.collapsed ? t("nav.expandSidebar") : t("nav.collapseSidebar")}
          title={props.collapsed ? t("nav.expandSidebar") : t("nav.collapseSidebar")}
          onClick={props.onToggle}
        >
          {props.collapsed ? "»" : "«"}
        </button>
      </div>
      {notices && (
        <button className="navitem" title={props.collapsed ? t("nav.notices") : undefined} onClick={() => notices.setOpen(true)} data-testid="notices-entry">
          <span className="avatar-sm" aria-hidden>!</span>
          {!props.collapsed && <span className="truncate">{t("nav.notices")}</span>}
          {notices.unseen.length > 0 && <span className="ml-auto h-2 w-2 rounded-full bg-blue-500" aria-hidden />}
        </button>
      )}
      <ul data-testid="sidebar-apps" data-tour="apps" className="flex flex-col gap-0.5">
        {props.apps.map((app, i) => {
          const mode = CAPS[app].routeMode ? modes[i]?.data?.mode ?? "direct" : "direct";
          const selected = props.view === "providers" && app === props.current;
          const routed = mode === "route" || mode === "stack";
          const attention = routed && proxy.data !== undefined && !proxy.data.running;
          return (
            <li key={app}>
              <button
                className={`navitem ${selected ? "navitem-active" : ""}`}
                aria-current={selected ? "page" : undefined}
                data-app={app}
                title={props.collapsed ? APP_NAMES[app] : undefined}
                onClick={() => props.onSelectApp(app)}
              >
                <span className="avatar-sm" aria-hidden>{APP_NAMES[app][0]}</span>
                {!props.collapsed && <span className="truncate">{APP_NAMES[app]}</span>}
                {!props.collapsed && attention && (
                  <span className="ml-auto h-2 w-2 rounded-full bg-red-500" title={t("nav.needsAttention")} aria-label={t("nav.needsAttention")} />
                )}
                {!props.collapsed && !attention && routed && !selected && (
                  <span className="badge ml-auto">{mode === "route" ? t("nav.badgeRouting") : t("nav.badgeAggregation")}</span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
      <hr className="my-2 border-zinc-200 dark:border-zinc-800" />
      {PAGES.map((p) => (
        <button
          key={p}
          className={`navitem ${props.view === p ? "navitem-active" : ""}`}
          data-tour={p === "usage" || p === "auth" ? undefined : "shared"}
          onClick={() => props.onOpenPage(p)}
          title={props.collapsed ? t(`nav.${p}`) : undefined}
        >
          <span className="avatar-sm" aria-hidden>{t(`nav.${p}`)[0]}</span>
          {!props.collapsed && <span className="truncate">{t(`nav.${p}`)}</span>}
          {!props.collapsed && p === "usage" && <TodayFigures />}
          {p === "auth" && reauth && (
            <span className="ml-auto h-2 w-2 rounded-full bg-amber-500" role="img" aria-label={t("nav.reauthNeeded")} title={t("nav.reauthNeeded")} />
          )}
        </button>
      ))}
      <div className="mt-auto flex flex-col gap-0.5 pt-2">
        <button className="navitem" data-tour="apps" title={toolUpdates ? t("nav.appsUpdates") : t("nav.appsTitle")} onClick={() => props.onOpenPage("apps")}>
          <span className="avatar-sm" aria-hidden>A</span>
          {!props.collapsed && t("nav.apps")}
          {toolUpdates && <span className="ml-auto h-2 w-2 rounded-full bg-blue-500" role="img" aria-label={t("nav.appsUpdates")} data-testid="apps-dot" />}
        </button>
        <button
          className="navitem"
          data-tour="more"
          title={appUpdate.hasUpdate ? t("nav.settingsUpdate") : undefined}
          onClick={() => props.onOpenPage("settings", appUpdate.hasUpdate ? "about" : "general")}
        >
          <span className="avatar-sm" aria-hidden>⚙</span>
          {!props.collapsed && t("nav.settings")}
          {updateDot}
        </button>
      </div>
    </nav>
  );
}

// Today's usage figures under the "Usage" entry, refreshed every minute.
function TodayFigures() {
  const { t, i18n } = useTranslation();
  const settings = useSettings();
  const summary = useQuery({
    queryKey: ["usage", "summary", "today", 0, 0, false, "", "", ""],
    queryFn: () => invoke<any>("get_usage_summary", { ...usageRange("today", new Date()), appType: null, providerName: null, model: null }),
    refetchInterval: 60_000,
    retry: false,
  });
  const d = summary.data;
  if (!d || typeof d !== "object") return null;
  const items: string[] = Array.isArray(settings.data?.usageDisplay?.sidebarTodayItems)
    ? settings.data!.usageDisplay!.sidebarTodayItems.slice(0, 2)
    : ["cost"];
  const money = createMoneyFormatter(settings.data?.usageDisplay);
  const locale = localeOf(i18n.language);
  const out: string[] = [];
  for (const it of ["cost", "tokens", "requests", "hitRate"].filter((x) => items.includes(x))) {
    const requests = Number(d.totalRequests ?? 0);
    if (it === "cost" && Number(d.totalCost) > 0) out.push(money.money(d.totalCost));
    if (it === "tokens" && Number(d.totalTokens) > 0) out.push(compactCount(d.totalTokens, locale));
    if (it === "requests") out.push(t("nav.todayRequests", { value: requests }));
    if (it === "hitRate" && requests > 0) out.push(t("nav.todayHit", { value: percent(Number(d.cacheHitRate ?? 0)) }));
  }
  if (out.length === 0) return null;
  return (
    <span className="ml-auto flex flex-col text-right text-[10px] leading-tight text-zinc-500">
      {out.length === 1 ? t("nav.today", { value: out[0] }) : out.map((o) => <span key={o}>{o}</span>)}
    </span>
  );
}
