// Pure rules of the tray quick panel: where the cards go and the window geometry reported back,
// whether the pointer is heading into the open sub-menu card, the reset countdowns, which rows a
// search lists, and how a quota is shown.

export interface PanelTexts {
  settings: string;
  configTab: string;
  usageTab: string;
  lightweightMode: string;
  openMain: string;
  quit: string;
  switchProvider: string;
  searchPlaceholder: string;
  noMatch: string;
  inUse: string;
  resetCredits: string;
  resetsIn: string;
  durationDays: string;
  durationHours: string;
  durationMinutes: string;
  durationSep: string;
  openPanel?: string;
}

export interface PanelPlacement {
  seq: number;
  platform: string;
  scaleFactor: number;
  side: "left" | "right";
  edge: "top" | "bottom";
  boundsTop: number;
  boundsBottom: number;
  mainWidth: number;
  subWidth: number;
  gap: number;
  radius?: number;
  layout?: string;
  glass?: string;
  texts: PanelTexts;
}

export interface PanelQuotaLine {
  shortLabel?: string | null;
  text: string;
  left?: number | null;
  warn?: boolean;
  resetsAt?: string | number | null;
  emphasis?: string | null;
}

export interface PanelQuota {
  lines: PanelQuotaLine[];
  note?: string | null;
  resetCredits?: number | null;
  showsUsed?: boolean;
}

export interface PanelRow {
  id: string;
  kind: string;
  text: string;
  enabled?: boolean;
  checked?: boolean;
  provider?: { name: string; hint?: string | null; icon?: string | null; iconColor?: string | null; quota?: PanelQuota | null } | null;
}

export interface PanelApp {
  app: string;
  name: string;
  current?: string | null;
  mode?: string | null;
  modeKind?: "direct" | "route" | "stack" | string | null;
  header?: string | null;
  checkedText?: string | null;
  attention?: string | null;
  quota?: PanelQuota | null;
  addId?: string | null;
  addText?: string | null;
  rows: PanelRow[];
}

export interface PanelState {
  apps: PanelApp[];
  update?: { id: string; text: string } | null;
  problems?: { id: string; text: string }[];
  feedback?: string | null;
  lightweight?: boolean;
  quitHint?: string | null;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface PanelLayout {
  seq: number;
  width: number;
  height: number;
  offsetX: number;
  offsetY: number;
  cards: Rect[];
  dark: boolean | null;
}

export const BAND_LIMIT = 760;
export const HOVER_OPEN_MS = 50;
export const AIM_RECHECK_MS = 120;
export const AIM_TOLERANCE = 20;
export const FIRST_STATE_WAIT_MS = 100;
export const SEARCH_FROM_ROWS = 4;

// Back-end lengths over page pixels.
export const unitRatio = (devicePixelRatio: number, scaleFactor: number) => (devicePixelRatio || 1) / (scaleFactor || 1);

function inPage(p: PanelPlacement, a: number) {
  return {
    boundsTop: p.boundsTop / a,
    boundsBottom: p.boundsBottom / a,
    mainWidth: p.mainWidth / a,
    subWidth: p.subWidth / a,
    gap: p.gap / a,
  };
}

// The most a card may be high, in page pixels.
export function cardMaxHeight(p: PanelPlacement, a: number): number {
  const g = inPage(p, a);
  return Math.max(0, Math.min(BAND_LIMIT / a, p.edge === "top" ? g.boundsBottom : -g.boundsTop));
}

// Where the cards sit in the window (page pixels) and the layout reported to the back end
// (its units). `mainHeight` is the main card's rendered height; the sub-menu card takes it too.
export function computeLayout(p: PanelPlacement, a: number, mainHeight: number, subOpen: boolean, dark: boolean | null) {
  const g = inPage(p, a);
  const bandTop = p.edge === "top" ? 0 : Math.max(g.boundsTop, -BAND_LIMIT / a);
  const bandBottom = p.edge === "top" ? Math.min(g.boundsBottom, BAND_LIMIT / a) : 0;
  const top = p.edge === "top" ? 0 : -mainHeight;
  const mainX = p.side === "left" ? g.subWidth + g.gap : 0;
  const subX = p.side === "left" ? 0 : g.mainWidth + g.gap;
  const width = g.mainWidth + g.gap + g.subWidth;
  const main: Rect = { x: mainX, y: top - bandTop, width: g.mainWidth, height: mainHeight };
  const sub: Rect | null = subOpen ? { x: subX, y: top - bandTop, width: g.subWidth, height: mainHeight } : null;
  const scale = (r: Rect): Rect => ({ x: r.x * a, y: r.y * a, width: r.width * a, height: r.height * a });
  const layout: PanelLayout = {
    seq: p.seq,
    width: width * a,
    height: Math.ceil((bandBottom - bandTop) * a),
    offsetX: mainX * a,
    offsetY: bandTop * a,
    cards: sub ? [scale(main), scale(sub)] : [scale(main)],
    dark,
  };
  return { window: { width, height: bandBottom - bandTop }, main, sub, layout };
}

export interface Point {
  x: number;
  y: number;
}

// Whether the pointer, moving from `oldest` to `newest`, is heading into the sub-menu card:
// inside the triangle from the pointer to the card's near edge, widened by 20 pixels above and
// below the card.
export function menuAimTest(oldest: Point, newest: Point, card: { left: number; top: number; right: number; bottom: number }, side: "left" | "right"): boolean {
  if (oldest.x === newest.x && oldest.y === newest.y) return false;
  const edge = side === "left" ? card.right : card.left;
  const dist = (p: Point) => (side === "left" ? p.x - edge : edge - p.x);
  const d0 = dist(oldest), d1 = dist(newest);
  if (d0 <= 0 || d1 <= 0) return false;
  const topY = card.top - AIM_TOLERANCE, bottomY = card.bottom + AIM_TOLERANCE;
  const slope = (p: Point, d: number, y: number) => (y - p.y) / d;
  return slope(newest, d1, topY) < slope(oldest, d0, topY) && slope(newest, d1, bottomY) > slope(oldest, d0, bottomY);
}

// The countdown to a reset: the long form for the tooltip and the short form shown after "↻";
// null when the time is past or unreadable.
export function resetCountdown(resetsAt: string | number | null | undefined, now: number, texts: Pick<PanelTexts, "resetsIn" | "durationDays" | "durationHours" | "durationMinutes" | "durationSep">): { long: string; short: string } | null {
  if (resetsAt === null || resetsAt === undefined || resetsAt === "") return null;
  const at = typeof resetsAt === "number" ? resetsAt : Date.parse(resetsAt);
  if (!Number.isFinite(at) || at <= now) return null;
  const m = Math.max(1, Math.floor((at - now) / 60_000));
  const d = Math.floor(m / 1440), h = Math.floor((m % 1440) / 60), r = m % 60;
  const part = (tpl: string, n: number) => tpl.split("{n}").join(String(n));
  let long: string[];
  let short: string;
  if (d > 0) {
    long = [part(texts.durationDays, d), ...(h > 0 ? [part(texts.durationHours, h)] : [])];
    short = `${d}d${h > 0 ? `${h}h` : ""}`;
  } else if (h > 0) {
    long = [part(texts.durationHours, h), ...(r > 0 ? [part(texts.durationMinutes, r)] : [])];
    short = `${h}h${r > 0 ? `${r}m` : ""}`;
  } else {
    long = [part(texts.durationMinutes, r)];
    short = `${r}m`;
  }
  return { long: texts.resetsIn.split("{when}").join(long.join(texts.durationSep)), short };
}

export const visibleRows = (rows: PanelRow[]) => rows.filter((r) => !r.id.endsWith(":quota"));

// While searching only provider rows whose text, name and hint contain the search are listed.
export function filterRows(rows: PanelRow[], search: string): PanelRow[] {
  const shown = visibleRows(rows);
  const q = search.trim().toLowerCase();
  if (!q) return shown;
  return shown.filter(
    (r) => r.kind !== "separator" && r.kind !== "label" && !!r.provider &&
      [r.text, r.provider.name, r.provider.hint ?? ""].join(" ").toLowerCase().includes(q),
  );
}

export const providerRowCount = (rows: PanelRow[]) => visibleRows(rows).filter((r) => !!r.provider).length;

// A quota reduced to one green highlight: one line without a gauge, with an emphasis, and
// nothing else to say.
export function singleHighlight(q: PanelQuota | null | undefined): PanelQuotaLine | null {
  if (!q || q.note || (q.resetCredits ?? 0) > 0 || q.lines.length !== 1) return null;
  const line = q.lines[0];
  return line.left === null || line.left === undefined ? (line.emphasis ? line : null) : null;
}

export const isGridQuota = (q: PanelQuota) => q.lines.length > 0 && q.lines.every((l) => !!l.shortLabel && typeof l.left === "number");

// The percentage shown, the bar's width (at least 2 %) and its tone.
export function gauge(line: PanelQuotaLine, showsUsed: boolean): { percent: number; bar: number; tone: "danger" | "warning" | "normal" } {
  const left = typeof line.left === "number" ? line.left : 0;
  const value = showsUsed ? 100 - left : left;
  return { percent: Math.round(value), bar: Math.max(value, 2), tone: left <= 0 ? "danger" : line.warn ? "warning" : "normal" };
}

// The label column of quotas shown together: at least 50 px, else the longest label plus one.
export function labelColumn(quotas: (PanelQuota | null | undefined)[]): string {
  let longest = 0;
  for (const q of quotas) for (const l of q?.lines ?? []) longest = Math.max(longest, (l.shortLabel ?? "").length);
  return `max(50px, ${longest + 1}ch)`;
}

// The text with the last occurrence of the emphasis split out.
export function emphasise(text: string, emphasis: string | null | undefined): [string, string, string] {
  if (!emphasis) return [text, "", ""];
  const i = text.lastIndexOf(emphasis);
  if (i < 0) return [text, "", ""];
  return [text.slice(0, i), emphasis, text.slice(i + emphasis.length)];
}

export function storedTab(value: string | null): "config" | "usage" {
  return value === "usage" ? "usage" : "config";
}
