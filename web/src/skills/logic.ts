// The Skills view's rules: repository addresses, token sites, install targets and their
// running, the discovery cache with its repository fingerprint, search and the skill error texts.
import { readStored, writeStored } from "../shell/storage";
import { readCached, writeCached } from "../shared/localCache";
import { runPairs, type BulkResult, type Pair } from "../shared/matrix/logic";

// What installed and discoverable skills share: the folder and the repository it came from.
interface SkillOrigin {
  name: string;
  description?: string;
  directory: string;
  repoHost?: string;
  repoOwner?: string;
  repoName?: string;
  repoBranch?: string;
  readmeUrl?: string;
}

export interface InstalledSkill extends SkillOrigin {
  id: string;
  apps: Record<string, boolean>;
  installedAt?: number;
  contentHash?: string;
  updatedAt?: number;
}

export interface SkillRepo {
  host?: string;
  owner: string;
  name: string;
  branch?: string;
  enabled: boolean;
}

export interface DiscoverableSkill extends SkillOrigin {
  key: string;
}

export const SKILL_APPS = [
  "claude", "codex", "gemini", "grokbuild", "opencode", "hermes", "pi", "mcode", "kimi", "dsh", "agy", "omp",
  "copilot", "workbuddy", "codebuddy", "zcode", "qoder",
] as const;
export const skillColumns = (visible: readonly string[]) => SKILL_APPS.filter((a) => visible.includes(a));

export const sourceOf = (s: { repoOwner?: string; repoName?: string }) => (s.repoOwner && s.repoName ? `${s.repoOwner}/${s.repoName}` : "Local");

export function matchesSkill(s: InstalledSkill, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [s.name, s.id, s.description, s.directory, s.repoOwner, s.repoName, s.repoOwner && s.repoName ? `${s.repoOwner}/${s.repoName}` : ""]
    .some((v) => typeof v === "string" && v.toLowerCase().includes(q));
}

// ---- repository addresses ----------------------------------------------------------------

export type RepoParse = { ok: true; host?: string; owner: string; name: string } | { ok: false; error: "httpRefused" | "invalid" };

const GITHUB = new Set(["github.com", "www.github.com"]);

function fromHostPath(host: string, rawPath: string): RepoParse {
  let path = rawPath.replace(/\/+$/, "").replace(/\.git$/, "").replace(/\/+$/, "");
  const dash = path.indexOf("/-/");
  if (dash >= 0) path = path.slice(0, dash);
  let segs = path.split("/").filter(Boolean);
  const h = host.toLowerCase();
  if (GITHUB.has(h)) {
    if (segs.length !== 2) return { ok: false, error: "invalid" };
    return { ok: true, owner: segs[0], name: segs[1] };
  }
  const src = segs.indexOf("src");
  if (src === 2 && ["branch", "tag", "commit"].includes(segs[3] ?? "")) segs = segs.slice(0, 2);
  if (segs.length < 2) return { ok: false, error: "invalid" };
  return { ok: true, host: h, owner: segs.slice(0, -1).join("/"), name: segs[segs.length - 1] };
}

export function parseRepoUrl(text: string): RepoParse {
  const t = text.trim();
  if (!t) return { ok: false, error: "invalid" };
  const scp = /^git@([^:/]+):(.+)$/.exec(t);
  if (scp) return fromHostPath(scp[1], scp[2]);
  const url = /^([a-z][a-z0-9+.-]*):\/\/(?:[^@/]+@)?([^/:]+)(?::\d+)?(\/.*)?$/i.exec(t);
  if (url) {
    const scheme = url[1].toLowerCase();
    if (scheme === "http") return { ok: false, error: "httpRefused" };
    if (scheme !== "https" && scheme !== "ssh") return { ok: false, error: "invalid" };
    return fromHostPath(url[2], url[3] ?? "");
  }
  const plain = t.replace(/\/+$/, "").replace(/\.git$/, "").replace(/\/+$/, "");
  const m = /^([A-Za-z0-9_.-]+)\/([A-Za-z0-9_.-]+)$/.exec(plain);
  return m ? { ok: true, owner: m[1], name: m[2] } : { ok: false, error: "invalid" };
}

// The site a token is for: the host of a URL or of a git@ address, lower-cased, GitHub without "www.".
export function tokenSite(text: string): string {
  const t = text.trim();
  const scp = /^git@([^:/]+):/.exec(t);
  let host = scp ? scp[1] : t;
  if (!scp) {
    const u = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/]+@)?([^/:]+)/i.exec(t);
    host = u ? u[1] : t.split("/")[0];
  }
  host = host.toLowerCase();
  return host === "www.github.com" ? "github.com" : host;
}

// ---- install targets ---------------------------------------------------------------------

export const INSTALL_TO_KEY = "tallowby:skills:install-to";

export function readInstallTargets(): string[] {
  try {
    const v = JSON.parse(readStored(INSTALL_TO_KEY) ?? "null");
    if (Array.isArray(v)) return v.filter((a): a is string => (SKILL_APPS as readonly string[]).includes(a));
  } catch {
    // Fall through to the default.
  }
  return ["claude", "codex"];
}
export const writeInstallTargets = (apps: string[]) => writeStored(INSTALL_TO_KEY, JSON.stringify(apps));

// The stored targets that are skill-capable and visible, else the first visible column.
export function effectiveTargets(stored: readonly string[], columns: readonly string[]): string[] {
  const ok = stored.filter((a) => columns.includes(a));
  return ok.length ? ok : columns.slice(0, 1);
}

// Installs with the first target as the current tool, then switches the skill on in the others
// one by one; the failed ones come back to be marked per cell.
export async function installToTargets<T extends { id: string }>(
  targets: readonly string[],
  install: (currentApp: string) => Promise<T>,
  toggle: (p: Pair) => Promise<unknown>,
  errorOf: (e: unknown) => string,
): Promise<{ skill: T; rest: BulkResult }> {
  const skill = await install(targets[0]);
  const rest = await runPairs(targets.slice(1).map((app) => ({ id: skill.id, app, enabled: true })), toggle, errorOf);
  return { skill, rest };
}

// ---- discovery cache ---------------------------------------------------------------------

// The local-cache entry of the last discovery (stored under the cache's "tallowby-cache:" prefix).
const DISCOVERY_CACHE = "skills.discoverable.v1";
export const DISCOVERY_CACHE_KEY = "tallowby-cache:" + DISCOVERY_CACHE;

export function repoFingerprint(repos: readonly SkillRepo[]): string {
  return repos
    .map((r) => [r.host ?? "", r.owner, r.name, r.branch ?? "", r.enabled ? "1" : "0"].join("\u0000"))
    .sort()
    .join("\n");
}

export interface DiscoveryResult {
  skills: DiscoverableSkill[];
  failures: { owner: string; name: string; error: string }[];
}

function writeDiscoveryCache(fingerprint: string, result: DiscoveryResult) {
  writeCached(DISCOVERY_CACHE, { fingerprint, result });
}

export function readDiscoveryCache(): { fingerprint: string; result: DiscoveryResult } | null {
  const v = readCached<{ fingerprint: string; result: DiscoveryResult }>(DISCOVERY_CACHE);
  return v && typeof v.fingerprint === "string" && Array.isArray(v.result?.skills) ? v : null;
}

// The cached list while the repository set is unchanged; the back end only when forced or changed.
export async function loadDiscovery(repos: readonly SkillRepo[], force: boolean, fetch: (force: boolean) => Promise<DiscoveryResult>): Promise<DiscoveryResult> {
  const fingerprint = repoFingerprint(repos);
  const cached = readDiscoveryCache();
  if (!force && cached && cached.fingerprint === fingerprint) return cached.result;
  const result = await fetch(force);
  writeDiscoveryCache(fingerprint, result);
  return result;
}

// One repository's skills replaced in the cached list: duplicates by key dropped, sorted by name.
export function mergeRepoSkills(list: DiscoverableSkill[], owner: string, name: string, fresh: DiscoverableSkill[]): DiscoverableSkill[] {
  const kept = list.filter((s) => !(s.repoOwner === owner && s.repoName === name));
  const seen = new Set<string>();
  const out: DiscoverableSkill[] = [];
  for (const s of [...kept, ...fresh]) {
    const k = s.key.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(s);
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

// ---- skill errors ------------------------------------------------------------------------

export type SkillError = { code: string; context: Record<string, string>; suggestion?: string } | { text: string };

export function parseSkillError(raw: string): SkillError {
  try {
    const v = JSON.parse(raw);
    if (v && typeof v.code === "string") return { code: v.code, context: v.context ?? {}, suggestion: v.suggestion ?? undefined };
  } catch {
    // Not a structured error.
  }
  return { text: raw.split("\n")[0] };
}

// Where backups go, with the home part shown as "~".
export function tildePath(path: string, home: string | null): string {
  return home && path.startsWith(home) ? `~${path.slice(home.length)}` : path;
}

// The backup folder beside the master folder of the application directory.
export function backupDirOf(skillsDir: string | undefined, home: string | null): string {
  const base = skillsDir ? skillsDir.replace(/[\\/]+$/, "").replace(/[\\/][^\\/]*$/, "") : "";
  return base ? tildePath(`${base}/skill-backups`, home) : "~/.quillmark-tallowby/skill-backups";
}

// ---- directory search --------------------------------------------------------------------

export const DIRECTORY_PAGE = 20;
export interface DirectorySkill extends DiscoverableSkill {
  installs?: number;
}

// A further page appended without keys already shown.
export function mergePage(shown: DirectorySkill[], page: DirectorySkill[]): DirectorySkill[] {
  const keys = new Set(shown.map((s) => s.key));
  return [...shown, ...page.filter((s) => !keys.has(s.key))];
}

export const searchable = (query: string) => query.trim().length >= 2;

// ---- import from this computer -----------------------------------------------------------

export interface UnmanagedSkill {
  name: string;
  directory: string;
  path: string;
  foundIn: string[];
}

// The tools offered after an import: visible skill columns except Pi and Oh My Pi.
export const importColumns = (columns: readonly string[]) => columns.filter((a) => a !== "pi" && a !== "omp");

// Switches sent for one imported skill: OpenClaw and Pi off; a ticked tool on when the skill
// was found there, or when no ticked skill was found in that tool at all.
export function importApps(skill: UnmanagedSkill, ticked: readonly string[], chosen: readonly UnmanagedSkill[]): Record<string, boolean> {
  const apps: Record<string, boolean> = { openclaw: false, pi: false };
  for (const app of ticked) {
    const foundAnywhere = chosen.some((s) => s.foundIn.includes(app));
    apps[app] = skill.foundIn.includes(app) || !foundAnywhere;
  }
  return apps;
}

// ---- Installed filters -------------------------------------------------------------------

export type StatusFilter = { kind: "all" } | { kind: "updates" } | { kind: "nowhere" } | { kind: "app"; app: string };
export interface SkillFilters {
  status: StatusFilter;
  source: string | null;
}
export const NO_FILTERS: SkillFilters = { status: { kind: "all" }, source: null };
export const filtering = (f: SkillFilters) => f.status.kind !== "all" || f.source !== null;

export function filterSkills(list: InstalledSkill[], query: string, f: SkillFilters, columns: readonly string[], updates: ReadonlySet<string>): InstalledSkill[] {
  return list.filter((s) => {
    if (!matchesSkill(s, query)) return false;
    if (f.source !== null && sourceOf(s) !== f.source) return false;
    switch (f.status.kind) {
      case "updates":
        return updates.has(s.id);
      case "nowhere":
        return !columns.some((a) => s.apps?.[a]);
      case "app":
        return !!s.apps?.[f.status.app];
      default:
        return true;
    }
  });
}

// Each source with its count, by name, "Local" last.
export function sourceCounts(list: readonly InstalledSkill[]): { source: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const s of list) counts.set(sourceOf(s), (counts.get(sourceOf(s)) ?? 0) + 1);
  return [...counts]
    .map(([source, count]) => ({ source, count }))
    .sort((a, b) => (a.source === "Local" ? 1 : b.source === "Local" ? -1 : a.source.localeCompare(b.source)));
}

// ---- selection ---------------------------------------------------------------------------

export type SelectAllState = "checked" | "indeterminate" | "empty";
export function selectAllState(shown: readonly { id: string }[], selected: ReadonlySet<string>): SelectAllState {
  const n = shown.filter((s) => selected.has(s.id)).length;
  return n === 0 ? "empty" : n === shown.length ? "checked" : "indeterminate";
}

// Selections keep only the skills still listed.
export function pruneSelection(selected: ReadonlySet<string>, list: readonly { id: string }[]): Set<string> {
  const ids = new Set(list.map((s) => s.id));
  return new Set([...selected].filter((id) => ids.has(id)));
}

// ---- update check ------------------------------------------------------------------------

export const UPDATE_CHECK_TTL = 5 * 60_000;
export interface RepoFailure {
  owner: string;
  name: string;
  error: string;
}
export interface UpdateCheck {
  updates: { id: string }[];
  failures: RepoFailure[];
}

// The ids with an update that are still installed.
export function pendingUpdates(check: UpdateCheck | undefined, installed: readonly InstalledSkill[]): Set<string> {
  const ids = new Set(installed.map((s) => s.id));
  return new Set((check?.updates ?? []).map((u) => u.id).filter((id) => ids.has(id)));
}

// ---- Discover ----------------------------------------------------------------------------

const lower = (v: string | undefined) => (v ?? "").toLowerCase();
const hostOf = (h: string | undefined) => lower(h) || "github.com";

export type DiscoverState =
  | { kind: "installed"; skill: InstalledSkill }
  | { kind: "conflict"; skill: InstalledSkill }
  | { kind: "installing" }
  | { kind: "failed"; reason: string }
  | { kind: "available" };

// Installed when an installed skill has the same folder from the same repository; a conflict
// when another installed skill already uses the folder name.
// The folder a repository skill is installed as: the last part of its path in the repository.
export const installFolder = (directory: string) => directory.split("/").filter(Boolean).pop() ?? directory;

export function discoverState(d: DiscoverableSkill, installed: readonly InstalledSkill[], installing: string | null, failed: Readonly<Record<string, string>>): DiscoverState {
  const folder = lower(installFolder(d.directory));
  const sameDir = installed.filter((s) => lower(s.directory) === folder);
  const same = sameDir.find((s) => lower(s.repoOwner) === lower(d.repoOwner) && lower(s.repoName) === lower(d.repoName) && hostOf(s.repoHost) === hostOf(d.repoHost));
  if (same) return { kind: "installed", skill: same };
  if (sameDir.length) return { kind: "conflict", skill: sameDir[0] };
  if (installing === d.key) return { kind: "installing" };
  if (failed[d.key] !== undefined) return { kind: "failed", reason: failed[d.key] };
  return { kind: "available" };
}

export function matchesDiscoverable(d: DiscoverableSkill, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [d.name, d.directory, d.description, d.repoOwner && d.repoName ? `${d.repoOwner}/${d.repoName}` : ""].some((v) => typeof v === "string" && v.toLowerCase().includes(q));
}

const repoKey = (host: string | undefined, owner: string, name: string) => `${hostOf(host)}/${lower(owner)}/${lower(name)}`;

// In-place updates of the cached discovery: each repository change gets a number and only the
// latest one of a repository is applied; a token change voids every change still in flight.
const repoChange = new Map<string, number>();
let tokenEpoch = 0;

export async function updateCachedRepo(
  repo: SkillRepo,
  reposAfter: () => Promise<SkillRepo[]>,
  discoverRepo: (owner: string, name: string) => Promise<DiscoveryResult>,
  removed = false,
): Promise<DiscoveryResult | null> {
  const key = repoKey(repo.host, repo.owner, repo.name);
  const mine = (repoChange.get(key) ?? 0) + 1;
  repoChange.set(key, mine);
  const epoch = tokenEpoch;
  const fresh = !removed && repo.enabled ? await discoverRepo(repo.owner, repo.name) : { skills: [], failures: [] };
  const repos = await reposAfter();
  if (repoChange.get(key) !== mine || epoch !== tokenEpoch) return null;
  const cached = readDiscoveryCache();
  if (!cached) return fresh;
  const same = (o: string, n: string) => lower(o) === lower(repo.owner) && lower(n) === lower(repo.name);
  const result: DiscoveryResult = {
    skills: mergeRepoSkills(cached.result.skills.filter((s) => !same(s.repoOwner ?? "", s.repoName ?? "")), repo.owner, repo.name, fresh.skills),
    failures: [...cached.result.failures.filter((f) => !same(f.owner, f.name)), ...fresh.failures],
  };
  writeDiscoveryCache(repoFingerprint(repos), result);
  return fresh;
}

// A token saved or removed for a site: changes in flight are dropped, the site's skills leave
// the cached list and the next opening reads the repositories again.
export function dropHostFromCache(host: string) {
  tokenEpoch++;
  const cached = readDiscoveryCache();
  if (!cached) return;
  const h = hostOf(host);
  writeDiscoveryCache("", { ...cached.result, skills: cached.result.skills.filter((s) => hostOf(s.repoHost) !== h) });
}

// The repositories whose branch the back end still has to resolve.
export const needsBranch = (repos: readonly SkillRepo[]) => repos.some((r) => !r.branch || r.branch === "HEAD");

// ---- managed repositories ----------------------------------------------------------------

const fromRepo = (s: InstalledSkill, r: SkillRepo) => lower(s.repoOwner) === lower(r.owner) && lower(s.repoName) === lower(r.name) && hostOf(s.repoHost) === hostOf(r.host);

// The branch shown: the configured one, else that of an installed skill from it, else "main".
export function shownBranch(r: SkillRepo, installed: readonly InstalledSkill[]): string {
  return r.branch || installed.find((s) => fromRepo(s, r) && s.repoBranch)?.repoBranch || "main";
}

// Installed skills from the repository on its configured branch (or main or master).
export function detectedCount(r: SkillRepo, installed: readonly InstalledSkill[]): number {
  const branches = new Set([r.branch || "main", "main", "master"]);
  return installed.filter((s) => fromRepo(s, r) && branches.has(s.repoBranch || "main")).length;
}

export const repoFailed = (r: SkillRepo, failures: readonly RepoFailure[]) => failures.some((f) => lower(f.owner) === lower(r.owner) && lower(f.name) === lower(r.name));

// ---- storage and sync --------------------------------------------------------------------

export type StorageLocation = "tallowby" | "unified";
export type SyncMethod = "auto" | "symlink" | "copy";
export interface ResyncResult {
  app: string;
  ok: boolean;
  error?: string | null;
  failedSkills?: { directory: string; error: string }[];
}
export const resyncFailures = (results: readonly ResyncResult[]) => results.filter((r) => !r.ok || (r.failedSkills?.length ?? 0) > 0);

// ---- error texts -------------------------------------------------------------------------

// Looks a text up, or answers null when the bundle has no such key.
export type Lookup = (key: string, values?: Record<string, unknown>) => string | null;

// A skill error: its code's text with the context values, then its suggestion on a new line;
// a plain error shows its first line.
export function skillErrorText(raw: string, look: Lookup): string {
  const e = parseSkillError(raw);
  if ("text" in e) return e.text || (look("skillsPage.errors.unknown") ?? "");
  const base = look(`skillsPage.errors.${e.code}`, e.context) ?? look("skillsPage.errors.unknown") ?? e.code;
  const hint = e.suggestion ? look(`skillsPage.suggestions.${e.suggestion}`) : null;
  return hint ? `${base}\n${hint}` : base;
}

// The short reason of a repository failure: an HTTP suggestion stands for the code's text.
export function shortReason(raw: string, look: Lookup): string {
  const e = parseSkillError(raw);
  if ("text" in e) return e.text;
  const http = e.suggestion?.startsWith("http") ? look(`skillsPage.suggestions.${e.suggestion}`) : null;
  return http ?? look(`skillsPage.errors.${e.code}`, e.context) ?? look("skillsPage.errors.unknown") ?? e.code;
}

// ---- folders moved aside ------------------------------------------------------------------

// A folder or file of the user's that stood where a skill was written into a tool, kept in the
// skill backups (`backupId` restores it).
export interface MovedAside {
  app: string;
  directory: string;
  path: string;
  backupId: string;
  backupPath: string;
}

// The moved-aside entries of a command's answer: one answer object, or a list of them (the
// import's skills, the re-sync's tools), each with an optional `movedAside` list.
export function movedAsideIn(answer: unknown): MovedAside[] {
  const items = Array.isArray(answer) ? answer : [answer];
  const out: MovedAside[] = [];
  for (const item of items) {
    const list = item && typeof item === "object" ? (item as { movedAside?: unknown }).movedAside : undefined;
    if (!Array.isArray(list)) continue;
    for (const m of list) {
      if (m && typeof m === "object" && typeof (m as MovedAside).path === "string" && typeof (m as MovedAside).backupPath === "string") out.push(m as MovedAside);
    }
  }
  return out;
}
