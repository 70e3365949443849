// The tray quick panel: a main card with the tools and, for one tool at a time, a sub-menu card
// beside it. The back end places the window and supplies texts and content; the page lays the
// cards out, reports the window geometry back and turns every click into an action id.
import { useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke, listen } from "../shell/bridge";
import { readStored, writeStored } from "../shell/storage";
import { applyDocumentLanguage, firstLanguage, isSupportedLanguage } from "../i18n/languages";
import {
  AIM_RECHECK_MS, FIRST_STATE_WAIT_MS, HOVER_OPEN_MS, SEARCH_FROM_ROWS, cardMaxHeight, computeLayout, emphasise, filterRows, gauge,
  isGridQuota, labelColumn, menuAimTest, providerRowCount, resetCountdown, singleHighlight, storedTab, unitRatio,
  type PanelApp, type PanelPlacement, type PanelQuota, type PanelRow, type PanelState, type PanelTexts, type Point,
} from "./logic";
import { DownloadIcon } from "../shared/icons";

const UsageTab = lazy(() => import("./UsageTab"));

const act = (id: string) => invoke("tray_panel_action", { id }).catch((e) => console.warn("[TrayPanel] action failed", e));

// The stored theme, or the system's; `explicit` is what the layout reports.
function readThemeChoice(): { dark: boolean; explicit: boolean | null } {
  const stored = readStored("tallowby-theme");
  if (stored === "dark") return { dark: true, explicit: true };
  if (stored === "light") return { dark: false, explicit: false };
  return { dark: window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false, explicit: null };
}

export function TrayPanel() {
  const [placement, setPlacement] = useState<PanelPlacement | null>(null);
  const [state, setState] = useState<PanelState | null>(null);
  const [openApp, setOpenApp] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [tab, setTab] = useState<"config" | "usage">(() => storedTab(readStored("tallowby-tray-tab")));
  const [visible, setVisible] = useState(false);
  const [refreshCount, setRefreshCount] = useState(0);
  const [dpr, setDpr] = useState(() => window.devicePixelRatio || 1);
  const [mainHeight, setMainHeight] = useState(0);
  const [swap, setSwap] = useState(false);
  const [theme, setTheme] = useState(readThemeChoice);
  const queryClient = useQueryClient();

  const lastSeq = useRef(-Infinity);
  const stateText = useRef<string | null>(null);
  const stateRef = useRef<PanelState | null>(null);
  stateRef.current = state;
  const lastLayout = useRef<string | null>(null);
  const sendNow = useRef(true);
  const pendingFrame = useRef<number | null>(null);
  const pointer = useRef<Point[]>([]);
  const lastAimPoint = useRef<Point | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mainRef = useRef<HTMLDivElement>(null);
  const subRef = useRef<HTMLDivElement>(null);
  const mainListRef = useRef<HTMLDivElement>(null);
  const openRef = useRef(openApp);
  openRef.current = openApp;

  const refresh = useCallback(async () => {
    try {
      const next = await invoke<PanelState>("tray_panel_state");
      const text = JSON.stringify(next);
      if (text === stateText.current) return;
      stateText.current = text;
      setState(next);
    } catch (e) {
      console.error("[TrayPanel] 读取托盘面板数据失败", e);
    }
  }, []);

  const applyTheme = useCallback(() => {
    const t = readThemeChoice();
    document.documentElement.classList.toggle("dark", t.dark);
    document.documentElement.classList.toggle("light", !t.dark);
    setTheme(t);
  }, []);

  const show = useCallback(
    async (p: PanelPlacement) => {
      if (!(p.seq > lastSeq.current)) return;
      lastSeq.current = p.seq;
      setVisible(true);
      const stored = readStored("language");
      applyDocumentLanguage(firstLanguage(() => stored, navigator.language || navigator.languages?.[0]));
      if (stored && isSupportedLanguage(stored) && storedTab(readStored("tallowby-tray-tab")) === "usage")
        void import("../i18n").then((m) => m.syncLanguageFromSettings(stored)).catch(() => {});
      setOpenApp(null);
      setSearch("");
      applyTheme();
      const hadState = stateRef.current !== null;
      const request = refresh();
      // The usage tab reads its display settings from the cached settings.
      void queryClient.invalidateQueries({ queryKey: ["settings"] });
      if (hadState && stateRef.current?.feedback) setState((s) => (s ? { ...s, feedback: null } : s));
      if (!hadState) {
        await Promise.race([request, new Promise((r) => setTimeout(r, FIRST_STATE_WAIT_MS))]);
        if (lastSeq.current !== p.seq) return;
      }
      lastLayout.current = null;
      sendNow.current = true;
      setRefreshCount((c) => c + 1);
      setDpr(window.devicePixelRatio || 1);
      setPlacement(p);
    },
    [refresh, applyTheme, queryClient],
  );

  // Events first, then the placement announced before the page was ready.
  useEffect(() => {
    const offs: Promise<() => void>[] = [
      listen("tray-panel-show", (p) => void show(p as PanelPlacement)),
      listen("tray-panel-hide", () => setVisible(false)),
      listen("tray-panel-changed", () => void refresh()),
    ];
    // Asked once the subscriptions are live, so a show sent in between is not lost.
    Promise.all(offs)
      .then(() => invoke<PanelPlacement | null>("tray_panel_placement"))
      .then((p) => { if (p) void show(p); })
      .catch((e) => console.warn("[TrayPanel] placement unavailable", e));
    const media = window.matchMedia?.("(prefers-color-scheme: dark)");
    const onMedia = () => applyTheme();
    media?.addEventListener?.("change", onMedia);
    const onStorage = (e: StorageEvent) => { if (e.key === "tallowby-theme") applyTheme(); };
    window.addEventListener("storage", onStorage);
    applyTheme();
    return () => {
      offs.forEach((o) => void o.then((f) => f()));
      media?.removeEventListener?.("change", onMedia);
      window.removeEventListener("storage", onStorage);
    };
  }, [show, refresh, applyTheme]);

  useEffect(() => {
    if (!placement) return;
    document.documentElement.dataset.layout = placement.layout ?? "joined";
    document.documentElement.dataset.glass = placement.glass ?? "frosted";
  }, [placement]);

  const a = placement ? unitRatio(dpr, placement.scaleFactor) : 1;
  const geometry = placement ? computeLayout(placement, a, mainHeight, openApp !== null, theme.explicit) : null;

  // Measures the main card and sends the layout when it changed: at once after a show, else two
  // frames later so the new content is painted before the window changes shape.
  const relayout = useCallback(() => {
    if (!placement || !mainRef.current) return;
    const n = mainRef.current.getBoundingClientRect().height;
    if (Math.abs(n - mainHeight) > 0.5) return setMainHeight(n);
    const { layout } = computeLayout(placement, a, n, openRef.current !== null, theme.explicit);
    const text = JSON.stringify(layout);
    if (text === lastLayout.current) return;
    const send = () => {
      lastLayout.current = text;
      invoke("tray_panel_layout", { layout }).catch((e) => console.warn("[TrayPanel] layout failed", e));
    };
    if (pendingFrame.current !== null) cancelAnimationFrame(pendingFrame.current);
    pendingFrame.current = null;
    if (sendNow.current) {
      sendNow.current = false;
      send();
    } else {
      pendingFrame.current = requestAnimationFrame(() => {
        pendingFrame.current = requestAnimationFrame(() => {
          pendingFrame.current = null;
          send();
        });
      });
    }
  }, [placement, a, mainHeight, theme.explicit]);

  useLayoutEffect(() => { relayout(); });
  // A deferred layout must not reach the back end after the page went away.
  useEffect(() => () => {
    if (pendingFrame.current !== null) cancelAnimationFrame(pendingFrame.current);
  }, []);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => relayout());
    if (mainRef.current) ro.observe(mainRef.current);
    if (subRef.current) ro.observe(subRef.current);
    return () => ro.disconnect();
  }, [relayout, openApp, placement]);

  // ---- opening and closing the sub-menu card ----

  const clearTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const openCard = (app: string | null) => {
    const prev = openRef.current;
    if (prev !== null && app !== null && prev !== app) {
      setSwap(true);
      setTimeout(() => setSwap(false), 90);
    }
    setSearch("");
    setOpenApp(app);
  };
  // Runs `then` unless the pointer is heading into the open card; re-tests while it keeps moving.
  const afterAim = (then: () => void) => {
    clearTimer();
    const sub = subRef.current?.getBoundingClientRect();
    const pts = pointer.current;
    if (!sub || !placement || pts.length < 2) return then();
    const oldest = pts[0], newest = pts[pts.length - 1];
    if (menuAimTest(oldest, newest, sub, placement.side)) {
      const moved = !lastAimPoint.current || lastAimPoint.current.x !== newest.x || lastAimPoint.current.y !== newest.y;
      lastAimPoint.current = newest;
      if (moved) timer.current = setTimeout(() => afterAim(then), AIM_RECHECK_MS);
      return;
    }
    lastAimPoint.current = null;
    then();
  };
  const hoverApp = (app: PanelApp) => {
    if (app.addId) return;
    if (openRef.current === null) {
      clearTimer();
      timer.current = setTimeout(() => openCard(app.app), HOVER_OPEN_MS);
    } else if (openRef.current !== app.app) afterAim(() => openCard(app.app));
  };
  const hoverElsewhere = () => {
    if (openRef.current !== null) afterAim(() => openCard(null));
  };

  const focusables = (root: HTMLElement | null) =>
    Array.from(root?.querySelectorAll<HTMLElement>("[data-row]:not([disabled])") ?? []);
  // On the document, so that Escape still works once the focused row went away with its card.
  const onKeyDown = (e: KeyboardEvent) => {
    const inSearch = (e.target as HTMLElement).tagName === "INPUT";
    if (e.key === "Escape") {
      e.preventDefault();
      if (search) setSearch("");
      else if (openApp !== null) openCard(null);
      else void invoke("tray_panel_hide").catch(() => {});
      return;
    }
    if (inSearch && e.key !== "ArrowDown") return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const active = document.activeElement as HTMLElement | null;
      const card = subRef.current?.contains(active) ? subRef.current : mainRef.current;
      const items = focusables(card);
      if (items.length === 0) return;
      const i = active ? items.indexOf(active) : -1;
      const next = i < 0 ? (e.key === "ArrowDown" ? 0 : items.length - 1) : (i + (e.key === "ArrowDown" ? 1 : -1) + items.length) % items.length;
      items[next].focus();
      return;
    }
    if (!placement || (e.key !== "ArrowLeft" && e.key !== "ArrowRight")) return;
    const towardsSub = (e.key === "ArrowRight") === (placement.side === "right");
    const active = document.activeElement as HTMLElement | null;
    const appId = active?.dataset.app;
    if (towardsSub && appId && !active?.dataset.add) {
      e.preventDefault();
      openCard(appId);
      setTimeout(() => {
        const field = subRef.current?.querySelector<HTMLInputElement>("input");
        (field ?? focusables(subRef.current)[0])?.focus();
      });
    } else if (!towardsSub && openApp !== null && subRef.current?.contains(active)) {
      e.preventDefault();
      const owner = openApp;
      openCard(null);
      setTimeout(() => mainRef.current?.querySelector<HTMLElement>(`[data-app="${CSS.escape(owner)}"]`)?.focus());
    }
  };

  const keyHandler = useRef(onKeyDown);
  keyHandler.current = onKeyDown;
  useEffect(() => {
    const listener = (e: KeyboardEvent) => keyHandler.current(e);
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, []);

  if (!placement || !geometry) return <div className="tray-root" data-visible={visible} />;
  const texts = placement.texts;
  const radius = placement.radius ?? 12;
  const maxHeight = cardMaxHeight(placement, a);
  const open = state?.apps.find((x) => x.app === openApp) ?? null;
  const outerRadius = (card: "main" | "sub") => {
    if (!open) return `${radius}px`;
    const leftRounded = (card === "main") === (placement.side === "right");
    return leftRounded ? `${radius}px 0 0 ${radius}px` : `0 ${radius}px ${radius}px 0`;
  };

  return (
    <div
      className="tray-root"
      data-platform={placement.platform}
      data-visible={visible}
      style={{ width: geometry.window.width, height: geometry.window.height }}
      onPointerMove={(e) => { pointer.current = [...pointer.current, { x: e.clientX, y: e.clientY }].slice(-3); }}
      onPointerDown={(e) => {
        if (mainRef.current?.contains(e.target as Node) || subRef.current?.contains(e.target as Node)) return;
        if (openApp !== null) openCard(null);
        else void invoke("tray_panel_hide").catch(() => {});
      }}
    >
      <div
        ref={mainRef}
        className="tray-card"
        data-testid="tray-main"
        style={{ left: geometry.main.x, top: geometry.main.y, width: geometry.main.width, maxHeight, borderRadius: outerRadius("main") }}
      >
        <div className="tray-header" onPointerEnter={hoverElsewhere}>
          <span className="font-semibold">Tallowby</span>
          <button className="tray-icon" title={texts.settings} aria-label={texts.settings} onClick={() => void act("nav:settings:general")}>⚙</button>
        </div>
        <div className="tray-tabs" role="tablist" onPointerEnter={hoverElsewhere}>
          {(["config", "usage"] as const).map((k) => (
            <button
              key={k}
              role="tab"
              aria-selected={tab === k}
              className={tab === k ? "tray-tab tray-tab-on" : "tray-tab"}
              onClick={() => { setTab(k); writeStored("tallowby-tray-tab", k); openCard(null); }}
            >
              {k === "config" ? texts.configTab : texts.usageTab}
            </button>
          ))}
        </div>
        <div
          ref={mainListRef}
          className="tray-list"
          onScroll={() => relayout()}
        >
          {tab === "usage" ? (
            <Suspense fallback={<div className="tray-spinner" role="status" aria-busy="true" />}>
              <UsageTab active={visible && tab === "usage"} refresh={refreshCount} />
            </Suspense>
          ) : !state ? (
            <div className="tray-spinner" role="status" aria-busy="true" data-testid="tray-spinner" />
          ) : (
            <>
              {state.update && (
                <button data-row className="tray-row tray-accent" onPointerEnter={hoverElsewhere} onClick={() => void act(state.update!.id)}><DownloadIcon size={12} /> {state.update.text}</button>
              )}
              {(state.problems ?? []).map((p) => (
                <button key={p.id} data-row className="tray-row tray-warning" onPointerEnter={hoverElsewhere} onClick={() => void act(p.id)}>⚠ {p.text}</button>
              ))}
              {state.feedback && <div className="tray-feedback" role="status">{state.feedback}</div>}
              {state.apps.map((app) => (
                <ToolRow
                  key={app.app}
                  app={app}
                  open={openApp === app.app}
                  side={placement.side}
                  texts={texts}
                  labelWidth={labelColumn(state.apps.map((x) => x.quota))}
                  onHover={() => hoverApp(app)}
                  onLeave={clearTimer}
                  onClick={() => (app.addId ? void act(app.addId) : openCard(openApp === app.app ? null : app.app))}
                />
              ))}
            </>
          )}
        </div>
        <div className="tray-footer" onPointerEnter={hoverElsewhere}>
          {state && (
            <label className="tray-switch">
              <input type="checkbox" role="switch" checked={!!state.lightweight} onChange={() => void act("lightweight_mode")} />
              {texts.lightweightMode}
            </label>
          )}
          <span className="flex-1" />
          <button className="tray-btn" onClick={() => void act("show_main")}>{texts.openMain}</button>
          <button className="tray-btn" title={state?.quitHint ?? undefined} onClick={() => void act("quit")}>{texts.quit}</button>
        </div>
      </div>
      {open && geometry.sub && (
        <div
          ref={subRef}
          className={`tray-card tray-sub tray-sub-${placement.side}${swap ? " tray-swap" : ""}`}
          data-testid="tray-sub"
          style={{ left: geometry.sub.x, top: geometry.sub.y, width: geometry.sub.width, height: geometry.sub.height, maxHeight, borderRadius: outerRadius("sub") }}
          onPointerEnter={clearTimer}
        >
          <SubCard app={open} texts={texts} search={search} onSearch={setSearch} />
        </div>
      )}
    </div>
  );
}

function ResetBadge({ count, texts }: { count: number; texts: PanelTexts }) {
  return <span className="tray-badge" title={texts.resetCredits.split("{count}").join(String(count))}>↻×{count}</span>;
}

function QuotaBlock({ quota, texts, labelWidth, compact }: { quota: PanelQuota; texts: PanelTexts; labelWidth: string; compact?: boolean }) {
  const now = Date.now();
  const resets = quota.lines.map((l) => resetCountdown(l.resetsAt ?? null, now, texts));
  const anyReset = resets.some(Boolean);
  const grid = isGridQuota(quota);
  return (
    <div className={compact ? "tray-quota tray-quota-compact" : "tray-quota"} data-testid="tray-quota">
      {quota.lines.map((l, i) => {
        const r = resets[i];
        const resetCell = anyReset ? <span className="tray-reset" title={r?.long}>{r ? `↻${r.short}` : ""}</span> : null;
        if (grid) {
          const g = gauge(l, !!quota.showsUsed);
          return (
            <div key={i} className="tray-grid" style={{ gridTemplateColumns: `${labelWidth} 1fr 34px${anyReset ? " 60px" : ""}` }}>
              <span className={l.warn ? "tray-warn-text" : "tray-muted"} title={l.text}>{l.shortLabel}</span>
              <span className="tray-bar"><span className={`tray-fill tray-fill-${g.tone}`} style={{ width: `${g.bar}%` }} /></span>
              <span className="text-right">{g.percent}%</span>
              {resetCell}
            </div>
          );
        }
        const [before, em, after] = emphasise(l.text, l.emphasis);
        return (
          <div key={i} className="tray-grid" style={{ gridTemplateColumns: `1fr${typeof l.left === "number" ? " 60px" : ""}${anyReset ? " 60px" : ""}` }}>
            <span className={l.warn ? "tray-warn-text" : undefined}>
              {before}
              {em && <span className={l.warn ? undefined : "tray-green"}>{em}</span>}
              {after}
            </span>
            {typeof l.left === "number" && (
              <span className="tray-bar"><span className={`tray-fill tray-fill-${gauge(l, !!quota.showsUsed).tone}`} style={{ width: `${gauge(l, !!quota.showsUsed).bar}%` }} /></span>
            )}
            {resetCell}
          </div>
        );
      })}
      {quota.note && <div className="tray-warn-text">{quota.note}</div>}
    </div>
  );
}

function Highlight({ quota }: { quota: PanelQuota | null | undefined }) {
  const line = singleHighlight(quota);
  return line ? <span className="tray-green" title={line.text}>{line.emphasis}</span> : null;
}

function ToolRow(props: { app: PanelApp; open: boolean; side: "left" | "right"; texts: PanelTexts; labelWidth: string; onHover(): void; onLeave(): void; onClick(): void }) {
  const { app, texts } = props;
  const highlight = singleHighlight(app.quota);
  return (
    <div className="tray-tool">
      <button
        data-row
        data-app={app.app}
        data-add={app.addId ? "1" : undefined}
        className="tray-row"
        onPointerEnter={props.onHover}
        onPointerLeave={props.onLeave}
        onClick={props.onClick}
      >
        <span className="tray-avatar" aria-hidden>{app.name.slice(0, 1)}</span>
        <span className="min-w-0 flex-1 text-left">
          <span className={props.open ? "tray-accent-text" : undefined}>{app.name}</span>
          {app.attention && <span className="tray-badge tray-warn-text">{app.attention}</span>}
          {(app.quota?.resetCredits ?? 0) > 0 && <ResetBadge count={app.quota!.resetCredits!} texts={texts} />}
          <span className="block truncate text-xs tray-muted">
            {app.addId ? app.addText : <>{app.current ? <>{app.current}{" · "}</> : null}<span className={`tray-mode-${app.modeKind ?? "direct"}`}>{app.mode}</span></>}
          </span>
        </span>
        <Highlight quota={app.quota} />
        <span aria-hidden>{app.addId ? "+" : props.side === "right" ? "›" : "‹"}</span>
      </button>
      {app.quota && !highlight && <QuotaBlock quota={app.quota} texts={texts} labelWidth={props.labelWidth} />}
    </div>
  );
}

function SubCard(props: { app: PanelApp; texts: PanelTexts; search: string; onSearch(s: string): void }) {
  const { app, texts } = props;
  const rows = filterRows(app.rows, props.search);
  const labelWidth = labelColumn(rows.map((r) => r.provider?.quota));
  return (
    <>
      <div className="tray-header tray-sub-header">
        <div className="font-semibold">{app.name}</div>
        <div className="text-xs tray-muted">{app.header || texts.switchProvider}</div>
      </div>
      {providerRowCount(app.rows) > SEARCH_FROM_ROWS && (
        <input
          className="tray-search"
          placeholder={texts.searchPlaceholder}
          aria-label={texts.searchPlaceholder}
          value={props.search}
          onChange={(e) => props.onSearch(e.target.value)}
        />
      )}
      <div className="tray-list">
        {rows.length === 0 && props.search.trim() !== "" && <div className="tray-muted p-2 text-xs">{texts.noMatch}</div>}
        {rows.map((r, i) => <SubRow key={`${r.id}-${i}`} row={r} app={app} texts={texts} labelWidth={labelWidth} />)}
      </div>
    </>
  );
}

function SubRow({ row, app, texts, labelWidth }: { row: PanelRow; app: PanelApp; texts: PanelTexts; labelWidth: string }) {
  if (row.kind === "separator") return <hr className="tray-sep" />;
  if (row.kind === "label") return <div className="tray-label">{row.text}</div>;
  const p = row.provider;
  const highlight = singleHighlight(p?.quota);
  const showHint = p?.hint && !row.text.includes(p.hint);
  return (
    <div>
      <button data-row className="tray-row" disabled={!row.enabled} onClick={() => void act(row.id)}>
        <span className="tray-avatar" aria-hidden style={p?.iconColor ? { background: p.iconColor } : undefined}>
          {row.checked ? "✓" : p ? p.name.slice(0, 1) : ""}
        </span>
        <span className="min-w-0 flex-1 text-left">
          <span>{row.text}</span>
          {(p?.quota?.resetCredits ?? 0) > 0 && <ResetBadge count={p!.quota!.resetCredits!} texts={texts} />}
          {showHint && <span className="block truncate text-xs tray-muted">{p!.hint}</span>}
        </span>
        <Highlight quota={p?.quota} />
        {row.checked && p && <span className="tray-badge">{app.checkedText || texts.inUse}</span>}
      </button>
      {p?.quota && !highlight && <QuotaBlock quota={p.quota} texts={texts} labelWidth={labelWidth} compact />}
    </div>
  );
}
