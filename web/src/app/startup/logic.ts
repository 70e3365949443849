// Pure rules of the start-up flow: the start-up record's branch, environment conflicts and their
// display, background-task notice texts, version comparison and the release notes to show, and
// the tour's geometry.
import { maskSecret } from "../../deeplink/logic";

// ---- start-up record ----------------------------------------------------------------------

export interface InitError {
  kind?: string | null;
  db_version?: number | null;
  supported_version?: number | null;
  path?: string | null;
  error?: string | null;
}

export type StartupBranch = "dbUpgrade" | "configError" | "app";

export function startupBranch(record: InitError | null | undefined): StartupBranch {
  if (!record) return "app";
  if (record.kind === "db_version_too_new") return "dbUpgrade";
  if (record.path || record.error) return "configError";
  return "app";
}

// ---- environment conflicts ----------------------------------------------------------------

export interface EnvConflict {
  varName: string;
  varValue: string;
  sourceType: string;
  sourcePath: string;
}

export const ENV_CHECK_APPS = ["claude", "codex", "gemini", "grokbuild"] as const;

const SECRET_ENV_WORDS = ["KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH"];

export const isSecretEnvName = (name: string) => {
  const u = name.toUpperCase();
  return SECRET_ENV_WORDS.some((w) => u.includes(w));
};

// A conflict's value as the banner shows it: secrets masked unless the row is revealed.
export const envDisplayValue = (c: EnvConflict, revealed: boolean) =>
  !revealed && isSecretEnvName(c.varName) ? maskSecret(c.varValue) : c.varValue;

export const conflictKey = (c: EnvConflict) => `${c.varName}\u0000${c.sourcePath}`;

// The conflicts already listed plus those found that are not (same name and source path).
export function mergeConflicts(listed: EnvConflict[], found: EnvConflict[]): EnvConflict[] {
  const seen = new Set(listed.map(conflictKey));
  const out = [...listed];
  for (const c of found) {
    const k = conflictKey(c);
    if (!seen.has(k)) {
      seen.add(k);
      out.push(c);
    }
  }
  return out;
}

// The source column: a registry label key for system variables, otherwise the file's path.
export function conflictSource(c: EnvConflict): { key: string } | { path: string } {
  if (c.sourceType !== "system") return { path: c.sourcePath };
  if (c.sourcePath.includes("HKEY_CURRENT_USER")) return { key: "env.source.userRegistry" };
  if (c.sourcePath.includes("HKEY_LOCAL_MACHINE")) return { key: "env.source.systemRegistry" };
  return { key: "env.source.systemEnv" };
}

// ---- background-task notices --------------------------------------------------------------

export type BackgroundTask = "updateCheck" | "modelsDevSync";
export const MUTE_PREFIX = "tallowby:backgroundTaskNotice:muted:";

const NETWORK_PATTERNS = /error sending request|connect|tunnel|dns error|timed out|timeout/i;
const DETAIL_MAX = 300;

// The detail of a failure: null for network failures (shown as the generic network text),
// otherwise the trimmed text cut to 300 characters.
export function taskDetail(error: string): string | null {
  const text = error.trim();
  if (NETWORK_PATTERNS.test(text)) return null;
  const chars = Array.from(text);
  return chars.length > DETAIL_MAX ? `${chars.slice(0, DETAIL_MAX).join("")}…` : text;
}

// The update check's failures are the program's fixed Chinese texts; each has a key here, so
// the notice reads in the window's language. Texts not listed stay as they came.
const UPDATE_TEXTS: [RegExp, string][] = [
  [/^暂时连不上更新服务器$/, "unreachable"],
  [/^更新服务器返回 HTTP (\d+)$/, "httpStatus"],
  [/^更新文件大小异常$/, "sizeInvalid"],
  [/^更新下载中断$/, "interrupted"],
  [/^更新文件超过大小限制$/, "tooLarge"],
  [/^当前定制版版本号无效$/, "badVersion"],
  [/^更新清单格式错误$/, "manifestFormat"],
  [/^更新清单编码错误$/, "manifestEncoding"],
  [/^更新清单签名验证失败$/, "manifestSignature"],
  [/^更新签名编码错误$/, "signatureEncoding"],
  [/^更新清单内容错误$/, "manifestContent"],
  [/^更新清单与此定制版不匹配$/, "manifestEdition"],
  [/^本机更新公钥无效$/, "publicKey"],
  [/^更新包信息错误$/, "packageInfo"],
];
const BOTH_SITES = /^两站均未能提供有效更新清单（(.*)）$/s;

function oneUpdateText(text: string, t: (key: string, values?: Record<string, unknown>) => string): string {
  for (const [pattern, key] of UPDATE_TEXTS) {
    const m = pattern.exec(text.trim());
    if (m) return t(`backgroundTask.updateErrors.${key}`, { status: m[1] });
  }
  return text;
}

// The update check's failure in the window's language: null when every site was merely out of
// reach (the notice then says the server could not be reached), else the reason.
export function updateFailureText(error: string, t: (key: string, values?: Record<string, unknown>) => string): string | null {
  const text = error.trim();
  const both = BOTH_SITES.exec(text);
  if (both) {
    const parts = both[1].split(" / ");
    if (parts.every((p) => /^暂时连不上更新服务器$/.test(p.trim()) || NETWORK_PATTERNS.test(p))) return null;
    return t("backgroundTask.updateErrors.bothSites", { reasons: parts.map((p) => oneUpdateText(p, t)).join(" / ") });
  }
  if (/^暂时连不上更新服务器$/.test(text)) return null;
  return oneUpdateText(text, t);
}

// ---- versions -----------------------------------------------------------------------------

interface ParsedVersion {
  nums: [number, number, number];
  pre: string[] | null;
  build: string | null;
}

function parseVersion(v: string): ParsedVersion | null {
  const m = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$/.exec(v.trim());
  if (!m) return null;
  return { nums: [Number(m[1]), Number(m[2]), Number(m[3])], pre: m[4] ? m[4].split(".") : null, build: m[5] ?? null };
}

const DEV_WORDS = ["canary", "nightly", "dev", "dirty", "snapshot"];
export function isDevelopmentBuild(build: string | null): boolean {
  if (!build) return false;
  if (/^\d+\.g[0-9a-f]{4,}/i.test(build)) return true;
  return build.split(".").some((w) => DEV_WORDS.includes(w.toLowerCase()));
}

function comparePre(a: string[] | null, b: string[] | null): number {
  if (!a && !b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const x = a[i], y = b[i];
    const xn = /^\d+$/.test(x), yn = /^\d+$/.test(y);
    if (xn && yn) {
      const d = Number(x) - Number(y);
      if (d !== 0) return Math.sign(d);
    } else if (xn !== yn) {
      return xn ? -1 : 1;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return Math.sign(a.length - b.length);
}

// -1, 0 or 1. Unreadable versions and development builds compare equal to anything.
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a), y = parseVersion(b);
  if (!x || !y || isDevelopmentBuild(x.build) || isDevelopmentBuild(y.build)) return 0;
  for (let i = 0; i < 3; i++) if (x.nums[i] !== y.nums[i]) return x.nums[i] > y.nums[i] ? 1 : -1;
  return comparePre(x.pre, y.pre);
}

export const newerVersion = (stored: string | null | undefined, current: string) =>
  stored && compareVersions(stored, current) > 0 ? stored : current;

export type NoteType = "new" | "fix" | "improve";
export interface ReleaseItem {
  type: NoteType;
  zh: string;
  "zh-TW": string;
  en: string;
  ja: string;
}
export interface ReleaseNote {
  version: string;
  items: ReleaseItem[];
}

// The versions the dialog lists, newest first: newer than the seen one and not newer than the
// current one (only the current one when nothing was seen), each with items.
export function notesToShow(notes: readonly ReleaseNote[], seen: string | null | undefined, current: string): ReleaseNote[] {
  const withItems = notes.filter((n) => n.items.length > 0);
  const picked = seen
    ? withItems.filter((n) => compareVersions(n.version, seen) > 0 && compareVersions(n.version, current) <= 0)
    : withItems.filter((n) => compareVersions(n.version, current) === 0 && parseVersion(n.version) !== null);
  return picked.sort((a, b) => compareVersions(b.version, a.version));
}

// Whether the release notes are due at all: the application is newer than the seen version.
export const releaseNotesDue = (seen: string | null | undefined, current: string) => !seen || compareVersions(current, seen) > 0;

export const itemText = (item: ReleaseItem, lang: string) =>
  lang === "zh" || lang === "zh-TW" || lang === "ja" ? item[lang as "zh" | "zh-TW" | "ja"] : item.en;

// ---- which start-up notice shows -----------------------------------------------------------

// The window event that starts the onboarding tour again (sent from Settings → About).
export const TOUR_START_EVENT = "tallowby:onboarding-tour-start";

export type StartupNotice = "tour" | "newLayout" | "releaseNotes" | null;

// The tour first, then the new-layout notice, then the release notes; never two at once.
export function startupNotice(s: { tourOpen: boolean; tourSeen: boolean; newLayoutPending: boolean; releaseNotesPending: boolean }): StartupNotice {
  if (s.tourOpen || !s.tourSeen) return "tour";
  if (s.newLayoutPending) return "newLayout";
  if (s.releaseNotesPending) return "releaseNotes";
  return null;
}

// ---- tour geometry ------------------------------------------------------------------------

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const TOUR_PAD = 6;
export const TOUR_GAP = 14;
export const TOUR_MARGIN = 12;

// The union of the visible rectangles, each clipped to its clip rectangle, grown by the padding.
export function highlightRect(parts: { rect: Rect; clip: Rect }[], pad = TOUR_PAD): Rect | null {
  let l = Infinity, t = Infinity, r = -Infinity, b = -Infinity;
  for (const { rect, clip } of parts) {
    const left = Math.max(rect.left, clip.left), top = Math.max(rect.top, clip.top);
    const right = Math.min(rect.left + rect.width, clip.left + clip.width), bottom = Math.min(rect.top + rect.height, clip.top + clip.height);
    if (right <= left || bottom <= top) continue;
    l = Math.min(l, left);
    t = Math.min(t, top);
    r = Math.max(r, right);
    b = Math.max(b, bottom);
  }
  if (l === Infinity) return null;
  return { left: l - pad, top: t - pad, width: r - l + 2 * pad, height: b - t + 2 * pad };
}

// A window too small for the card keeps it at the margin.
const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));

// Where the card goes: right of the highlight, else left, below or above, 14 px away and kept
// 12 px inside the window; centred when there is no highlight.
export function cardPosition(target: Rect | null, card: { width: number; height: number }, view: { width: number; height: number }): { left: number; top: number } {
  const maxLeft = view.width - TOUR_MARGIN - card.width, maxTop = view.height - TOUR_MARGIN - card.height;
  if (!target) return { left: Math.max(TOUR_MARGIN, (view.width - card.width) / 2), top: Math.max(TOUR_MARGIN, (view.height - card.height) / 2) };
  const fitsX = (x: number) => x >= TOUR_MARGIN && x <= maxLeft;
  const fitsY = (y: number) => y >= TOUR_MARGIN && y <= maxTop;
  const right = target.left + target.width + TOUR_GAP, left = target.left - TOUR_GAP - card.width;
  const below = target.top + target.height + TOUR_GAP, above = target.top - TOUR_GAP - card.height;
  const y = clamp(target.top, TOUR_MARGIN, maxTop), x = clamp(target.left, TOUR_MARGIN, maxLeft);
  if (fitsX(right)) return { left: right, top: y };
  if (fitsX(left)) return { left, top: y };
  if (fitsY(below)) return { left: x, top: below };
  if (fitsY(above)) return { left: x, top: above };
  return { left: clamp(right, TOUR_MARGIN, maxLeft), top: y };
}
