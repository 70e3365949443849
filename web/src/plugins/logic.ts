// The Plugins view's rules: each tool's plugin capabilities, the installed list completed from
// the catalog, what Discover offers, search, row keys, the pager and the per-tool operation
// registry that refuses a second run of the same key.

export interface PluginEntry {
  id: string;
  name?: string;
  displayName?: string;
  description?: string;
  category?: string;
  marketplace?: string;
  version?: string;
  installed?: boolean;
  enabled?: boolean;
  manageable?: boolean;
  removable?: boolean;
  installable?: boolean;
  scope?: string;
  projectPath?: string;
  installedId?: string;
  catalogId?: string;
}

export interface Marketplace {
  name: string;
  source?: string | null;
  location?: string | null;
  removable?: boolean;
}

export interface PluginCaps {
  marketplaces: boolean;
  refresh: boolean;
  update: boolean;
  confirmInstall: boolean;
  gateway: boolean;
  cli: string;
}

const row = (marketplaces: boolean, refresh: boolean, update: boolean, confirmInstall: boolean, cli: string, gateway = false): PluginCaps => ({ marketplaces, refresh, update, confirmInstall, gateway, cli });
export const PLUGIN_CAPS: Record<string, PluginCaps> = {
  claude: row(true, true, true, false, "claude"),
  codex: row(true, true, true, false, "codex"),
  grokbuild: row(true, true, true, true, "grok"),
  mcode: row(false, false, false, false, "mcode"),
  openclaw: row(false, true, true, true, "openclaw", true),
  pi: row(false, true, true, true, "pi"),
  agy: row(false, true, true, false, "agy"),
};
export const PLUGIN_APPS = Object.keys(PLUGIN_CAPS);

export const loginCommand = (app: string) => (app === "mcode" ? "mcode login" : `${app} login`);
export const shownName = (p: PluginEntry) => p.displayName || p.name || p.id;

// The tools offered: the plugin tools visible in the sidebar, or all of them when none is.
export function offeredApps(visible: readonly string[]): string[] {
  const v = PLUGIN_APPS.filter((a) => visible.includes(a));
  return v.length ? v : [...PLUGIN_APPS];
}
export function initialApp(current: string, offered: readonly string[]): string {
  const want = PLUGIN_CAPS[current] ? current : "claude";
  return offered.includes(want) ? want : offered[0];
}

// How the tool is chosen: a button opening a list above three tools, a segmented control for
// two or three, nothing for one.
export type ChooserForm = "list" | "segmented" | "none";
export const chooserForm = (count: number): ChooserForm => (count > 3 ? "list" : count > 1 ? "segmented" : "none");

// The local-cache entry the installed list of a tool starts from.
export const installedCacheName = (app: string) => `plugins:${app}:installed`;

const catalogKey = (c: PluginEntry) => c.installedId ?? c.id;

export function completeInstalled(installed: PluginEntry[], catalog: PluginEntry[]): PluginEntry[] {
  return installed.map((p) => {
    if (p.description && p.displayName) return p;
    const c = catalog.find((x) => catalogKey(x) === p.id || (p.catalogId !== undefined && catalogKey(x) === p.catalogId));
    if (!c) return p;
    return { ...p, description: p.description || c.description, displayName: p.displayName || c.displayName, category: p.category || c.category };
  });
}

export function discoverList(installed: PluginEntry[], catalog: PluginEntry[]): PluginEntry[] {
  const taken = new Set(installed.flatMap((p) => [p.id, p.catalogId].filter((x): x is string => !!x)));
  return catalog.filter((c) => !taken.has(catalogKey(c)));
}

export function matchesPlugin(p: PluginEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  return !q || [p.id, p.name, p.displayName, p.description, p.category, p.marketplace, p.projectPath].some((v) => typeof v === "string" && v.toLowerCase().includes(q));
}

const projectOf = (p: PluginEntry) => (p.scope === "user" ? "" : (p.projectPath ?? "").trim());
export const samePlugin = (a: PluginEntry, b: PluginEntry) => a.id === b.id && (a.scope ?? "") === (b.scope ?? "") && projectOf(a) === projectOf(b);

// Keys by id, scope and project path; repeats get "#1", "#2", … appended.
export function rowKeys(list: PluginEntry[]): string[] {
  const seen = new Map<string, number>();
  return list.map((p) => {
    const base = `${p.id}|${p.scope ?? ""}|${projectOf(p)}`;
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return n === 0 ? base : `${base}#${n}`;
  });
}

export const PAGE_SIZES = [20, 50, 100] as const;
export function pageCount(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / size));
}
// A typed page number: whole numbers from 1 to the page count, else the current page stays.
export function parsePage(text: string, current: number, count: number): number {
  if (!/^\s*\d+\s*$/.test(text)) return current;
  const n = Number(text);
  return n >= 1 && n <= count ? n : current;
}

// The entry added after a successful install.
export function installedEntry(app: string, p: PluginEntry, needsConfiguration: boolean): PluginEntry {
  const id = p.installedId ?? p.id;
  return {
    ...p,
    id,
    name: id !== p.id ? id : p.name,
    marketplace: app === "openclaw" || app === "pi" ? undefined : p.marketplace,
    installed: true,
    enabled: !needsConfiguration,
    manageable: true,
    removable: true,
    scope: app === "claude" ? "user" : undefined,
    projectPath: undefined,
  };
}

// Busy operations per tool, kept outside any view so one that outlasts the view still ends.
export class OperationRegistry {
  private running = new Map<string, Map<string, string>>();
  private pendingRefresh = new Map<string, Set<string>>();
  private listeners = new Set<() => void>();

  subscribe(fn: () => void) {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }
  private changed() {
    for (const fn of this.listeners) fn();
  }
  busy(app: string, key?: string): boolean {
    const m = this.running.get(app);
    return key === undefined ? !!m && m.size > 0 : !!m?.has(key);
  }
  action(app: string, key: string) {
    return this.running.get(app)?.get(key);
  }
  // Marks the key; false when it already runs for this tool.
  begin(app: string, key: string, action: string): boolean {
    let m = this.running.get(app);
    if (!m) this.running.set(app, (m = new Map()));
    if (m.has(key)) return false;
    m.set(key, action);
    this.changed();
    return true;
  }
  // Unmarks the key; answers the lists to refresh once the tool's last operation ended.
  end(app: string, key: string, refresh: string[]): string[] {
    const m = this.running.get(app);
    m?.delete(key);
    let s = this.pendingRefresh.get(app);
    if (!s) this.pendingRefresh.set(app, (s = new Set()));
    for (const r of refresh) s.add(r);
    this.changed();
    if (m && m.size > 0) return [];
    this.pendingRefresh.delete(app);
    return [...s];
  }
}

export type PluginErrorCode = "PLUGIN_CLI_NOT_INSTALLED" | "PLUGIN_NEEDS_TERMINAL_CONFIRM" | "PLUGIN_UPDATE_NEEDS_REINSTALL" | "PLUGIN_AUTH_REQUIRED" | "PLUGIN_IN_USE";
export function pluginErrorCode(text: string): PluginErrorCode | null {
  const m = /PLUGIN_(CLI_NOT_INSTALLED|NEEDS_TERMINAL_CONFIRM|UPDATE_NEEDS_REINSTALL|AUTH_REQUIRED|IN_USE)/.exec(text);
  return m ? (`PLUGIN_${m[1]}` as PluginErrorCode) : null;
}
