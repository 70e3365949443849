// The session browser's rules: session keys and titles, the quick search, grouping, the turn
// model of the reader (turns, steps, merges, summaries), the Markdown form and the export name.
// Pure functions over the summaries and messages the back end answers.
import { decimal, integer, usdAmount } from "../lib/format";

export interface SessionSummary {
  providerId: string;
  sessionId: string;
  title?: string | null;
  summary?: string | null;
  projectDir?: string | null;
  sourcePath?: string | null;
  createdAt?: number | null;
  lastActiveAt?: number | null;
  resumeCommand?: string | null;
}

export interface ContentHit {
  providerId: string;
  sourcePath: string;
  sessionId?: string;
  matchCount: number;
  snippets: { messageIndex: number; text: string; highlights?: { start: number; end: number }[] }[];
}

export const SESSION_APPS = [
  "claude", "codex", "opencode", "hermes", "gemini", "pi", "omp", "grokbuild", "openclaw", "mcode",
  "kimi", "codebuddy", "dsh", "agy", "copilot", "workbuddy", "zcode", "qoder",
] as const;

export const sessionKey = (s: { providerId: string; sessionId: string; sourcePath?: string | null }) =>
  `${s.providerId}:${s.sessionId}:${s.sourcePath ?? ""}`;
export const hitKey = (h: ContentHit) => `${h.providerId}:${h.sourcePath}`;
const pathKey = (s: SessionSummary) => `${s.providerId}:${s.sourcePath ?? ""}`;

const lastSegment = (p: string) => p.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "";

export function displayTitle(s: SessionSummary): string {
  const t = s.title?.trim();
  if (t) return t;
  const dir = s.projectDir ? lastSegment(s.projectDir) : "";
  return dir || s.sessionId.slice(0, 8);
}

export function lastMessagePreview(s: SessionSummary): string | null {
  const p = s.summary?.trim();
  return p && p !== displayTitle(s) ? p : null;
}

export function isArchived(s: SessionSummary): boolean {
  return (s.providerId === "codex" || s.providerId === "grokbuild") && !!s.sourcePath &&
    s.sourcePath.split(/[\\/]/).includes("archived_sessions");
}

// The tools whose own program must delete a session, each with the text key of its hint.
const RESTRICTED = new Set(["mcode", "dsh", "copilot", "workbuddy", "codebuddy", "zcode", "qoder"]);

export function deleteRestriction(s: SessionSummary): string | null {
  if (RESTRICTED.has(s.providerId)) return s.providerId;
  if (s.providerId === "agy" && !/antigravity-cli[\\/]brain/.test(s.sourcePath ?? "")) return "agy";
  return null;
}
export const isDeletable = (s: SessionSummary) => !!s.sourcePath && deleteRestriction(s) === null;

const activity = (s: SessionSummary) => s.lastActiveAt ?? s.createdAt ?? 0;

// The search text of each session, built once per list.
export function searchTexts(list: SessionSummary[]): Map<SessionSummary, string> {
  return new Map(list.map((s) => [s, [s.sessionId, s.title, s.summary, s.projectDir, s.sourcePath].filter(Boolean).join(" ").toLowerCase()]));
}

// The shown sessions: those of the chosen tools matching every query word, plus the sessions
// that only a content hit found, newest first.
export function filterSessions(
  list: SessionSummary[],
  opts: { apps: string[]; query: string; hits?: ContentHit[]; archive?: "all" | "archived" | "unarchived"; texts?: Map<SessionSummary, string> },
): SessionSummary[] {
  const apps = new Set(opts.apps);
  const words = opts.query.toLowerCase().split(/\s+/).filter(Boolean);
  const texts = opts.texts ?? searchTexts(list);
  const hitKeys = new Set((opts.hits ?? []).map(hitKey));
  const out = list.filter((s) => {
    if (!apps.has(s.providerId)) return false;
    if (opts.archive === "archived" && !isArchived(s)) return false;
    if (opts.archive === "unarchived" && isArchived(s)) return false;
    if (words.length === 0) return true;
    const text = texts.get(s) ?? "";
    return words.every((w) => text.includes(w)) || hitKeys.has(pathKey(s));
  });
  return out.sort((a, b) => activity(b) - activity(a));
}

export function hitsBySession(hits: ContentHit[] | undefined): Map<string, ContentHit> {
  return new Map((hits ?? []).map((h) => [hitKey(h), h]));
}
export const hitFor = (m: Map<string, ContentHit>, s: SessionSummary) => m.get(pathKey(s));

// ---- grouping ----------------------------------------------------------------------------

export interface Group {
  key: string;
  label: string;
  path: string;
  sessions: SessionSummary[];
  latest: number;
}
export const UNKNOWN_GROUP = "__unknown__";

export function projectGroupKey(dir: string): string {
  if (/^[a-zA-Z]:[\\/]|^\\\\/.test(dir)) return dir.replace(/\//g, "\\").replace(/\\+$/, "").toLowerCase();
  return dir.replace(/\/+$/, "");
}

// "…/Documents/Codex/2025-01-02/chat" belongs to the one "Codex chats" group of that folder.
const CODEX_CHAT = /^(.*[\\/]documents[\\/]codex)[\\/]\d{4}-\d{2}-\d{2}[\\/][^\\/]+[\\/]?$/i;

export function groupByProject(list: SessionSummary[]): Group[] {
  const groups = new Map<string, Group>();
  for (const s of list) {
    const dir = s.projectDir?.trim() ?? "";
    let key: string, label: string, path: string;
    const chat = dir ? CODEX_CHAT.exec(dir) : null;
    if (!dir) [key, label, path] = [UNKNOWN_GROUP, "", ""];
    else if (chat) [key, label, path] = [`codexchats:${projectGroupKey(chat[1]).toLowerCase()}`, "codexChats", chat[1]];
    else [key, label, path] = [projectGroupKey(dir), lastSegment(dir) || dir, dir];
    let g = groups.get(key);
    if (!g) groups.set(key, (g = { key, label, path, sessions: [], latest: 0 }));
    g.sessions.push(s);
    g.latest = Math.max(g.latest, activity(s));
  }
  return [...groups.values()].sort((a, b) =>
    a.key === UNKNOWN_GROUP ? 1 : b.key === UNKNOWN_GROUP ? -1 : b.latest - a.latest);
}

// A folder with the home folder shown as "~" (Windows folders compared without regard to case).
export function homeShort(path: string, home: string | null | undefined): string {
  const h = home?.replace(/[\\/]+$/, "");
  if (!h || !path) return path;
  const windows = /^[a-zA-Z]:[\\/]|^\\\\/.test(h);
  const [p, base] = windows ? [path.toLowerCase(), h.toLowerCase()] : [path, h];
  if (p === base) return "~";
  const sep = p.charAt(base.length);
  return p.startsWith(base) && (sep === "/" || (windows && sep === "\\")) ? "~" + path.slice(h.length) : path;
}

// The tools of a group with their session counts, most first, then in the tools' order.
export function toolCounts(list: SessionSummary[]): [string, number][] {
  const c = new Map<string, number>();
  for (const s of list) c.set(s.providerId, (c.get(s.providerId) ?? 0) + 1);
  const order = (id: string) => { const i = (SESSION_APPS as readonly string[]).indexOf(id); return i < 0 ? SESSION_APPS.length : i; };
  return [...c].sort((a, b) => b[1] - a[1] || order(a[0]) - order(b[0]));
}

export type TimeBucket = "today" | "yesterday" | "thisWeek" | "earlier";

export function timeBucket(t: number, now: Date): TimeBucket {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (t >= midnight) return "today";
  if (t >= midnight - 86_400_000) return "yesterday";
  const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7)).getTime();
  return t >= monday ? "thisWeek" : "earlier";
}

export function groupByTime(list: SessionSummary[], now: Date): Group[] {
  const order: TimeBucket[] = ["today", "yesterday", "thisWeek", "earlier"];
  const map = new Map<TimeBucket, SessionSummary[]>();
  for (const s of list) {
    const b = timeBucket(activity(s), now);
    map.set(b, [...(map.get(b) ?? []), s]);
  }
  return order.filter((b) => map.has(b)).map((b) => ({ key: b, label: b, path: "", sessions: map.get(b)!, latest: 0 }));
}

// A row's time: "Just now", minutes, hours, days up to 6, else the date.
export type RowAge = { kind: "justNow" } | { kind: "minutes" | "hours" | "days"; count: number } | { kind: "date" };
export function rowAge(at: number, now: number): RowAge {
  const minutes = Math.max(0, Math.floor((now - at) / 60_000));
  if (minutes < 1) return { kind: "justNow" };
  if (minutes < 60) return { kind: "minutes", count: minutes };
  if (minutes < 1440) return { kind: "hours", count: Math.floor(minutes / 60) };
  const days = Math.floor(minutes / 1440);
  return days <= 6 ? { kind: "days", count: days } : { kind: "date" };
}

// Where each tool keeps its sessions by default, for the "Where sessions are stored" dialog and
// the empty list's hint (the first location).
export const SESSION_LOCATIONS: Record<(typeof SESSION_APPS)[number], string[]> = {
  claude: ["~/.claude/projects"],
  codex: ["~/.codex/sessions", "~/.codex/archived_sessions"],
  gemini: ["~/.gemini/tmp/<project>/chats"],
  grokbuild: ["~/.grok/sessions", "~/.grok/archived_sessions"],
  opencode: ["~/.local/share/opencode"],
  openclaw: ["~/.openclaw/agents/<agent>/sessions"],
  hermes: ["~/.hermes/state.db", "~/.hermes/sessions"],
  pi: ["~/.pi/agent/sessions"],
  omp: ["~/.omp/agent/sessions"],
  mcode: ["~/.minimax"],
  kimi: ["~/.kimi-code/sessions"],
  codebuddy: ["~/.codebuddy/projects"],
  dsh: ["~/.dsh/sessions/<project>/<session>/session.v*.jsonl[.zstd]"],
  workbuddy: ["~/.workbuddy/projects"],
  zcode: ["~/.zcode/cli/db/db.sqlite"],
  qoder: ["~/.qoder/projects", "~/.qoder-cn/projects"],
  agy: [
    "~/.gemini/antigravity-cli/brain/<conversation>/.system_generated/logs",
    "~/.gemini/antigravity/brain/<conversation>/.system_generated/logs",
    "~/.gemini/antigravity-ide/brain/<conversation>/.system_generated/logs",
    "~/.gemini/antigravity-acp/brain/<conversation>/.system_generated/logs",
    "~/.t3/userdata/providers/antigravity/<instance>/antigravity-acp/brain/<conversation>/.system_generated/logs",
  ],
  copilot: ["~/.copilot/session-state"],
};

export const ROW_HEIGHT = { timeHeader: 28, projectHeader: 36, session: 56, snippet: 20, padding: 6 } as const;

// ---- export name -------------------------------------------------------------------------

// The proposed file name comes from the tool's own files: separators, parent references and
// control characters become "_" so that the name is only ever a name.
export function exportFileName(s: SessionSummary): string {
  const base = (s.title?.trim() || s.sessionId)
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u001f\u007f]/g, "_")
    .replace(/[\\/]/g, "_")
    .replace(/\.\./g, "_");
  return `${base}.md`;
}

// ---- highlights ----------------------------------------------------------------------------

export interface TextPart { text: string; hit: boolean }
export interface TextRange { start: number; end: number }

// A text cut into plain and highlighted parts. Ranges count UTF-16 units, as the back end does;
// they are clipped to the text, and overlapping or touching ones are joined.
export function highlightParts(text: string, ranges: TextRange[] | undefined | null): TextPart[] {
  const spans = (ranges ?? [])
    .map((r) => ({ start: Math.max(0, Math.floor(Number(r?.start))), end: Math.min(text.length, Math.floor(Number(r?.end))) }))
    .filter((r) => Number.isFinite(r.start) && Number.isFinite(r.end) && r.end > r.start)
    .sort((a, b) => a.start - b.start);
  const parts: TextPart[] = [];
  let at = 0;
  for (const r of spans) {
    const start = Math.max(r.start, at);
    if (r.end <= start) continue;
    if (start > at) parts.push({ text: text.slice(at, start), hit: false });
    const last = parts[parts.length - 1];
    if (last?.hit && start === at) last.text += text.slice(start, r.end);
    else parts.push({ text: text.slice(start, r.end), hit: true });
    at = r.end;
  }
  if (at < text.length || parts.length === 0) parts.push({ text: text.slice(at), hit: false });
  return parts;
}

// Where the words of a quick search occur in a text, without regard to case.
export function wordRanges(text: string, query: string): TextRange[] {
  const words = query.split(/\s+/).filter(Boolean).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  if (!words.length || !text) return [];
  const re = new RegExp(words.sort((a, b) => b.length - a.length).join("|"), "gi");
  return [...text.matchAll(re)].map((m) => ({ start: m.index!, end: m.index! + m[0].length }));
}

// ---- messages and blocks -----------------------------------------------------------------

export type CallKind = "shell" | "read" | "search" | "edit" | "write" | "web" | "mcp" | "agent" | "ask" | "todo" | "other";
export type Status = "success" | "error" | "interrupted" | "pending" | "unknown";

export type Block =
  | { type: "text"; text: string }
  | { type: "image"; image: { kind?: string; path?: string; url?: string; mediaType?: string; size?: number; alt?: string } }
  | { type: "thinking"; text?: string; summary?: string; redacted?: boolean; durationMs?: number }
  | { type: "tool_call"; id: string; rawName?: string; kind?: CallKind; title?: string; detail?: string; server?: string; inputPreview?: string; diff?: { added?: number; removed?: number; files?: { path: string; op: string }[] }; legacy?: boolean }
  | { type: "tool_result"; callId?: string; status?: Status; preview?: string; totalLen?: number; lineCount?: number; truncated?: boolean; exitCode?: number; durationMs?: number; contentRef?: string }
  | { type: "event"; kind: string; text?: string; url?: string }
  | { type: "step"; phase?: string; tokens?: number; costUsd?: number; reason?: string };

export interface Message {
  role: "user" | "assistant" | "tool" | "system";
  turnId?: string | null;
  ts?: number | null;
  injected?: boolean;
  content?: string;
  blocks?: Block[] | null;
  meta?: { model?: string };
}

const TOOL_LINE = /^\[Tool(?::\s*([^\]]*?))?\s*\](?:\s+(.*))?$/;

export function blocksOf(m: Message, index: number): Block[] {
  if (m.blocks && m.blocks.length) return m.blocks;
  const content = m.content ?? "";
  if (m.role === "tool") return [{ type: "tool_result", status: "unknown", preview: content }];
  if (m.role !== "assistant") return content ? [{ type: "text", text: content }] : [];
  const out: Block[] = [];
  let text: string[] = [];
  const flush = () => {
    if (text.join("\n").trim()) out.push({ type: "text", text: text.join("\n").trim() });
    text = [];
  };
  content.split("\n").forEach((line, pos) => {
    const hit = TOOL_LINE.exec(line.trim());
    if (!hit) return void text.push(line);
    flush();
    const name = hit[1]?.trim() || undefined;
    out.push({ type: "tool_call", id: `legacy:${index}:${pos}`, rawName: name, kind: "other", title: hit[2]?.trim() || name, legacy: true });
  });
  flush();
  return out;
}

const hasVisible = (blocks: Block[]) =>
  blocks.some((b) => (b.type === "text" && b.text.trim() !== "") || b.type === "image");

// ---- styles ------------------------------------------------------------------------------

export type Style = "claude" | "codex" | "gemini" | "opencode" | "pi" | "generic";
export const styleOf = (providerId: string): Style =>
  (["claude", "codex", "gemini", "opencode", "pi"] as string[]).includes(providerId) ? (providerId as Style) : "generic";

type Verbs = Partial<Record<CallKind, string>>;
const VERBS: Record<Exclude<Style, "claude">, Verbs> = {
  codex: { shell: "Ran", read: "Read", search: "Search", edit: "Edited", write: "Added", web: "Searched", mcp: "Called", agent: "Spawned agent", ask: "Asked", todo: "Updated plan" },
  gemini: { shell: "Shell", read: "ReadFile", search: "Search", edit: "Edit", write: "WriteFile", web: "WebFetch", mcp: "MCP", agent: "Agent", ask: "Ask", todo: "Todos" },
  opencode: { shell: "", read: "Read", search: "Grep", edit: "Edit", write: "Wrote", web: "WebFetch", agent: "Task", ask: "Asked", todo: "Todos" },
  pi: { shell: "bash", read: "read", search: "grep", edit: "edit", write: "write", web: "fetch" },
  generic: { shell: "Run", read: "Read", search: "Search", edit: "Edit", write: "Write", web: "Web", mcp: "MCP", agent: "Subagent", ask: "Ask", todo: "Todos", other: "Tool" },
};
const OPENCODE_ICONS: Partial<Record<CallKind, string>> = { shell: "$", read: "→", search: "✱", edit: "←", write: "←", web: "%", mcp: "⚙", agent: "│", ask: "→", todo: "⚙", other: "⚙" };

// Claude Code's record dot: the exported Markdown writes the character, the page draws it as an
// icon, since few Linux fonts have a glyph for it.
export const RECORD_DOT = "\u23fa";

export const GLYPHS: Record<Style, { assistant: string; user: string; step: Record<Status, string>; thinking: string; thinkingLabel: string }> = {
  claude: { assistant: RECORD_DOT, user: ">", step: { success: RECORD_DOT, error: RECORD_DOT, pending: RECORD_DOT, interrupted: RECORD_DOT, unknown: RECORD_DOT }, thinking: "✻", thinkingLabel: "Thinking…" },
  codex: { assistant: "•", user: "›", step: { success: "•", error: "•", pending: "•", interrupted: "•", unknown: "•" }, thinking: "•", thinkingLabel: "Reasoning" },
  gemini: { assistant: "✦", user: ">", step: { success: "✓", error: "x", pending: "o", interrupted: "-", unknown: "o" }, thinking: "✦", thinkingLabel: "Thoughts" },
  opencode: { assistant: "", user: "", step: { success: "✓", error: "✗", pending: "~", interrupted: "✗", unknown: "~" }, thinking: "", thinkingLabel: "Thought" },
  pi: { assistant: "", user: "", step: { success: "●", error: "●", pending: "●", interrupted: "●", unknown: "●" }, thinking: "", thinkingLabel: "Thinking…" },
  generic: { assistant: "•", user: "", step: { success: "•", error: "•", pending: "•", interrupted: "•", unknown: "•" }, thinking: "•", thinkingLabel: "Thinking" },
};

export function shortenPath(p: string, project?: string | null, home?: string | null): string {
  const dir = project?.replace(/[\\/]+$/, "");
  if (dir && p === dir) return ".";
  if (dir && (p.startsWith(dir + "/") || p.startsWith(dir + "\\"))) return p.slice(dir.length + 1);
  const h = home?.replace(/[\\/]+$/, "");
  if (h && (p === h || p.startsWith(h + "/"))) return "~" + p.slice(h.length);
  return p;
}

type CallBlock = Extract<Block, { type: "tool_call" }>;

export function stepTitle(call: CallBlock, style: Style, ctx: { project?: string | null; home?: string | null } = {}): string {
  const kind = call.kind ?? "other";
  let target = call.title ?? call.rawName ?? "";
  if (["read", "search", "edit", "write"].includes(kind)) target = shortenPath(target, ctx.project, ctx.home);
  if (kind === "read" && call.detail?.startsWith(":")) target += call.detail;
  if (kind === "mcp" && call.detail && style !== "claude") target = `${target} (${call.detail})`;
  if (style === "claude") {
    const raw = call.rawName ?? VERBS.generic[kind] ?? "Tool";
    const verb = raw === "Edit" || raw === "MultiEdit" ? "Update" : raw;
    return target && target !== raw ? `${verb}(${target})` : verb;
  }
  if (style === "codex" && (kind === "edit" || kind === "write") && call.diff?.files?.length) {
    const ops = new Set(call.diff.files.map((f) => f.op));
    const verb = ops.size === 1 && ops.has("add") ? "Added" : ops.size === 1 && ops.has("delete") ? "Deleted" : "Edited";
    return call.diff.files.length > 1 ? `${verb} ${call.diff.files.length} files` : `${verb} ${shortenPath(call.diff.files[0].path, ctx.project, ctx.home)}`;
  }
  let verb = VERBS[style][kind] ?? VERBS.generic[kind] ?? "Tool";
  if (style === "gemini" && call.rawName === "google_web_search") verb = "GoogleSearch";
  if (style === "opencode") {
    const overrides: Record<string, string> = { glob: "Glob", list: "List", websearch: "WebSearch" };
    verb = overrides[call.rawName ?? ""] ?? verb;
    const icon = call.rawName === "websearch" ? "◈" : OPENCODE_ICONS[kind] ?? "⚙";
    return [icon, verb, target].filter(Boolean).join(" ");
  }
  return [verb, target].filter(Boolean).join(" ");
}

// ---- turns -------------------------------------------------------------------------------

type ResultBlock = Extract<Block, { type: "tool_result" }>;

export interface Step {
  kind: "tool" | "note" | "image" | "thinking" | "event" | "merged";
  status: Status;
  title: string;
  callKind?: CallKind;
  call?: CallBlock;
  result?: ResultBlock;
  text?: string;
  block?: Block;
  messageIndex: number;
  children?: Step[];
  tokens?: number;
  costUsd?: number;
}

export interface Chapter { title: string; summary?: string; beforeStep: number }

export interface Turn {
  key: string;
  messageIndices: number[];
  question: { index: number; text: string; ts?: number | null; images: string[] } | null;
  finalReply: { index: number; text: string; ts?: number | null } | null;
  leadingEvents: Extract<Block, { type: "event" }>[];
  trailingEvents: Extract<Block, { type: "event" }>[];
  injected: number[];
  steps: Step[];
  chapters: Chapter[];
  interrupted: boolean;
}

export function groupTurns(messages: Message[]): { key: string; indices: number[] }[] {
  const out: { key: string; id: string | null; indices: number[] }[] = [];
  const seen = new Map<string, number>();
  messages.forEach((m, i) => {
    const cur = out[out.length - 1];
    const id = m.turnId ?? null;
    if (id) {
      if (cur && cur.id === id) return void cur.indices.push(i);
      const n = (seen.get(id) ?? 0) + 1;
      seen.set(id, n);
      out.push({ key: n > 1 ? `${id}#${n}` : id, id, indices: [i] });
      return;
    }
    const starts = m.role === "user" && !m.injected && hasVisible(blocksOf(m, i));
    if (!cur || starts || cur.id !== null) out.push({ key: `auto:${i}`, id: null, indices: [i] });
    else cur.indices.push(i);
  });
  return out.map(({ key, indices }) => ({ key, indices }));
}

const isChapter = (c: CallBlock) =>
  /^mcp__.*__mark_chapter$/.test(c.rawName ?? "") && !/\.mark_chapter$/.test(c.title ?? "");
const failed = (s: Step) => s.status === "error" || s.status === "interrupted";
const textOf = (blocks: Block[]) => blocks.filter((b) => b.type === "text").map((b) => (b as { text: string }).text).join("\n\n").trim();

export function buildTurn(messages: Message[], key: string, indices: number[], style: Style, ctx: { project?: string | null; home?: string | null } = {}): Turn {
  const turn: Turn = { key, messageIndices: indices, question: null, finalReply: null, leadingEvents: [], trailingEvents: [], injected: [], steps: [], chapters: [], interrupted: false };
  const blocks = new Map(indices.map((i) => [i, blocksOf(messages[i], i)]));
  const qIndex = indices.find((i) => messages[i].role === "user" && !messages[i].injected && hasVisible(blocks.get(i)!));
  if (qIndex !== undefined) {
    const b = blocks.get(qIndex)!;
    turn.question = { index: qIndex, text: textOf(b), ts: messages[qIndex].ts, images: b.filter((x) => x.type === "image").map((x) => (x as any).image?.alt ?? "image") };
  }
  // The final reply: the text after the last tool call of the last assistant message with such text.
  let finalAt: { index: number; from: number } | null = null;
  for (const i of [...indices].reverse()) {
    const m = messages[i];
    if (m.role !== "assistant" || m.injected) continue;
    const b = blocks.get(i)!;
    let lastCall = -1;
    b.forEach((x, j) => x.type === "tool_call" && (lastCall = j));
    const after = textOf(b.slice(lastCall + 1));
    if (after) {
      finalAt = { index: i, from: lastCall + 1 };
      turn.finalReply = { index: i, text: after, ts: m.ts };
      break;
    }
  }
  const calls = new Map<string, Step>();
  const held = new Map<string, ResultBlock>();
  let boundary = 0;
  let pendingChapter: Omit<Chapter, "beforeStep"> | null = null;
  let lastEventStep: Step | null = null;
  const push = (s: Step) => {
    if (pendingChapter) {
      turn.chapters.push({ ...pendingChapter, beforeStep: turn.steps.length });
      pendingChapter = null;
    }
    turn.steps.push(s);
  };
  const chapterCalls = new Set<string>();
  for (const i of indices) {
    const m = messages[i];
    if (m.injected) {
      turn.injected.push(i);
      continue;
    }
    if (i === qIndex) continue;
    blocks.get(i)!.forEach((b, j) => {
      if (finalAt && finalAt.index === i && j >= finalAt.from && b.type === "text") return;
      switch (b.type) {
        case "text":
          if (!b.text.trim()) return;
          if (m.role === "system" && lastEventStep) {
            lastEventStep.text = [lastEventStep.text, b.text].filter(Boolean).join("\n");
            return;
          }
          lastEventStep = null;
          return push({ kind: "note", status: "success", title: "", text: b.text, messageIndex: i });
        case "image":
          return push({ kind: "image", status: "success", title: b.image?.alt ?? "", block: b, messageIndex: i });
        case "thinking":
          if (!b.text && !b.summary && !b.redacted) return;
          return push({ kind: "thinking", status: "success", title: b.summary ?? "", text: b.text, block: b, messageIndex: i });
        case "tool_call": {
          if (isChapter(b)) {
            chapterCalls.add(b.id);
            pendingChapter = { title: b.title ?? "", summary: b.detail };
            return;
          }
          const step: Step = { kind: "tool", status: b.legacy ? "unknown" : "pending", title: stepTitle(b, style, ctx), callKind: b.kind ?? "other", call: b, messageIndex: i };
          calls.set(b.id, step);
          const early = held.get(b.id);
          if (early) {
            held.delete(b.id);
            attach(step, early);
          }
          return push(step);
        }
        case "tool_result": {
          if (b.callId && chapterCalls.has(b.callId)) return;
          const call = b.callId ? calls.get(b.callId) : undefined;
          if (call) return attach(call, b);
          if (b.callId) return void held.set(b.callId, b);
          return push({ kind: "tool", status: b.status ?? "unknown", title: "Tool output", result: b, messageIndex: i });
        }
        case "event":
          if (b.kind === "aborted") turn.interrupted = true;
          if (turn.steps.length === 0 && (qIndex === undefined || i < qIndex)) return void turn.leadingEvents.push(b);
          lastEventStep = { kind: "event", status: "success", title: b.kind, block: b, text: b.text, messageIndex: i };
          return push(lastEventStep);
        case "step": {
          if (b.phase === "start") return void (boundary = turn.steps.length);
          const target = turn.steps.length > boundary ? turn.steps[turn.steps.length - 1] : null;
          if (target) Object.assign(target, { tokens: b.tokens, costUsd: b.costUsd });
          return;
        }
      }
    });
  }
  // Results whose call never appeared stand alone.
  for (const r of held.values()) push({ kind: "tool", status: r.status ?? "unknown", title: "Tool output", result: r, messageIndex: indices[indices.length - 1] });
  // A chapter marked after the turn's last step still heads what follows it (the final reply).
  if (pendingChapter) turn.chapters.push({ ...(pendingChapter as Omit<Chapter, "beforeStep">), beforeStep: turn.steps.length });
  // Trailing events: those after the last non-event step.
  let last = turn.steps.length - 1;
  while (last >= 0 && turn.steps[last].kind === "event") last--;
  turn.trailingEvents = turn.steps.slice(last + 1).map((s) => s.block as Extract<Block, { type: "event" }>);
  const unmerged = turn.steps.slice(0, last + 1);
  turn.steps = mergeSteps(unmerged, style);
  // Chapters keep their place: before the merged step that took in the step they headed.
  const placed = new Map<Step, number>();
  turn.steps.forEach((x, j) => (x.children ?? [x]).forEach((c) => placed.set(c, j)));
  turn.chapters = turn.chapters.map((c) => ({ ...c, beforeStep: c.beforeStep < unmerged.length ? placed.get(unmerged[c.beforeStep]) ?? turn.steps.length : turn.steps.length }));
  return turn;
}

function attach(step: Step, r: ResultBlock) {
  step.result = r;
  step.status = r.status ?? "unknown";
}

const isSuccess = (s: Step) => s.kind === "tool" && s.status === "success";

export function mergeSteps(steps: Step[], style: Style): Step[] {
  if (style !== "codex" && style !== "claude") return steps;
  const joinable = (a: Step, b: Step) =>
    style === "codex"
      ? isSuccess(b) && (b.callKind === "read" || b.callKind === "search") && (a.callKind === "read" || a.callKind === "search")
      : isSuccess(b) && b.callKind === "mcp" && a.callKind === "mcp" && !!a.call?.server && a.call?.server === b.call?.server;
  const out: Step[] = [];
  let run: Step[] = [];
  const flush = () => {
    if (run.length >= 2) {
      const reads = new Set(run.filter((s) => s.callKind === "read").map((s) => s.title)).size;
      const searches = run.filter((s) => s.callKind === "search").length;
      const title = style === "codex"
        ? `Explored · Read ${reads} files, searched ${searches} times`
        : `Called ${run[0].call?.server} ${run.length} times`;
      out.push({ kind: "merged", status: "success", title, callKind: run[0].callKind, children: run, messageIndex: run[0].messageIndex });
    } else out.push(...run);
    run = [];
  };
  for (const s of steps) {
    const startable = isSuccess(s) && (style === "codex" ? s.callKind === "read" || s.callKind === "search" : s.callKind === "mcp" && !!s.call?.server);
    if (run.length && joinable(run[0], s)) run.push(s);
    else {
      flush();
      if (startable) run.push(s);
      else out.push(s);
    }
  }
  flush();
  return out;
}

export function buildTurns(messages: Message[], providerId: string, ctx: { project?: string | null; home?: string | null } = {}): Turn[] {
  const style = styleOf(providerId);
  return groupTurns(messages).map((g) => buildTurn(messages, g.key, g.indices, style, ctx));
}

export interface TurnSummary { steps: number; commands: number; filesChanged: number; failures: number; thinking: number; durationMs: number; tokens: number; costUsd: number }

export function turnSummary(turn: Turn, messages: Message[]): TurnSummary {
  const flat = turn.steps.flatMap((s) => s.children ?? [s]);
  const files = new Set<string>();
  for (const s of flat) {
    if (failed(s) || s.kind !== "tool") continue;
    const diffFiles = s.call?.diff?.files ?? [];
    if (diffFiles.length) diffFiles.forEach((f) => files.add(f.path));
    else if (s.callKind === "edit" || s.callKind === "write") files.add(s.title);
  }
  const qTs = turn.question?.ts;
  const endTs = Math.max(...turn.messageIndices.map((i) => messages[i].ts ?? 0));
  const stepMs = flat.reduce((a, s) => a + (s.result?.durationMs ?? 0), 0);
  return {
    steps: flat.length,
    commands: flat.filter((s) => s.callKind === "shell").length,
    filesChanged: files.size,
    failures: flat.filter(failed).length,
    thinking: flat.filter((s) => s.kind === "thinking").length,
    durationMs: qTs && endTs > qTs ? endTs - qTs : stepMs,
    tokens: flat.reduce((a, s) => a + (s.tokens ?? 0), 0),
    costUsd: flat.reduce((a, s) => a + (s.costUsd ?? 0), 0),
  };
}

// How a turn's steps are shown: none, the one step itself, or a timeline that is either open or
// collapsed to its first five failures.
export type StepsView =
  | { kind: "none" }
  | { kind: "single"; step: Step }
  | { kind: "timeline"; expanded: boolean; failures: Step[]; moreFailed: number };

export function stepsView(turn: Turn, o: { expandAll?: boolean; toggled?: boolean; findMatch?: boolean } = {}): StepsView {
  if (turn.steps.length === 0) return { kind: "none" };
  if (turn.steps.length === 1 && !failed(turn.steps[0])) return { kind: "single", step: turn.steps[0] };
  const auto = !!o.expandAll || turn.interrupted || !turn.finalReply || !!o.findMatch;
  const expanded = o.toggled === undefined ? auto : o.toggled;
  const all = turn.steps.flatMap((s) => s.children ?? [s]).filter(failed);
  return { kind: "timeline", expanded, failures: all.slice(0, 5), moreFailed: Math.max(0, all.length - 5) };
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 10_000) return `${decimal(ms / 1000, 1)}s`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)}s`;
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ${Math.floor((ms % 60_000) / 1000)}s`;
  return `${Math.floor(ms / 3_600_000)}h ${Math.floor((ms % 3_600_000) / 60_000)}m`;
}

export function formatTokens(n: number): string {
  if (n < 1000) return integer(n);
  if (n < 1_000_000) return `${decimal(n / 1000, 1)}k`;
  return `${decimal(n / 1_000_000, 1)}M`;
}

// A cost in USD with two to four decimals.
export const formatCost = (usd: number) => usdAmount(usd, 2, 4);

export function stepMeta(s: Step, style?: Style): string {
  const parts: string[] = [];
  const code = s.result?.exitCode;
  if (code !== undefined && code !== 0) parts.push(`exit ${code}`);
  const d = s.call?.diff;
  if (d?.added) parts.push(`+${d.added}`);
  if (d?.removed) parts.push(`−${d.removed}`);
  if (s.result?.durationMs !== undefined) parts.push(formatDuration(s.result.durationMs));
  if (s.result?.lineCount) parts.push(`${s.result.lineCount} lines`);
  // Only the opencode style shows what each step cost.
  if (style === "opencode" && s.tokens) parts.push(formatTokens(s.tokens));
  if (style === "opencode" && s.costUsd) parts.push(formatCost(s.costUsd));
  return parts.join(" · ");
}

// ---- Markdown ----------------------------------------------------------------------------

const stamp = (ts?: number | null) => {
  if (!ts) return "";
  const d = new Date(ts);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
};

function stepLines(s: Step, style: Style, thinking: boolean, indent = ""): string[] {
  const g = GLYPHS[style];
  if (s.kind === "thinking") return thinking ? [`${indent}- ${[g.thinking, g.thinkingLabel].filter(Boolean).join(" ")}: ${s.text ?? s.title}`] : [];
  if (s.kind === "note") return [`${indent}${s.text ?? ""}`];
  if (s.kind === "image") return [`${indent}[${s.title || "image"}]`];
  if (s.kind === "event") return [`${indent}- ${s.title}: ${s.text ?? ""}`];
  const meta = stepMeta(s, style);
  const head = `${indent}- ${[g.step[s.status], s.title].filter(Boolean).join(" ")}${meta ? ` — ${meta}` : ""}`;
  return [head, ...(s.children ?? []).flatMap((c) => stepLines(c, style, thinking, indent + "  "))];
}

const eventLines = (e: Extract<Block, { type: "event" }>) => {
  const head = `> ${e.kind}${e.url ? ` (${e.url})` : ""}`;
  return [head, ...(e.text ? e.text.split("\n").map((l) => `> ${l}`) : [])].join("\n");
};

export function turnMarkdown(turn: Turn, providerId: string, appName: string, o: { thinking?: boolean } = {}): string {
  const style = styleOf(providerId);
  const parts: string[] = [];
  turn.leadingEvents.forEach((e) => parts.push(eventLines(e)));
  if (turn.question) {
    const images = turn.question.images.map((a) => `[${a}]`).join(" ");
    parts.push([`**You** ${stamp(turn.question.ts)}`.trim(), [turn.question.text, images].filter(Boolean).join("\n")].join("\n\n"));
  }
  const lines: string[] = [];
  turn.steps.forEach((s, i) => {
    turn.chapters.filter((c) => c.beforeStep === i).forEach((c) => {
      if (lines.length) parts.push(lines.splice(0).join("\n"));
      parts.push(`### ${c.title}${c.summary ? `\n> ${c.summary}` : ""}`);
    });
    lines.push(...stepLines(s, style, !!o.thinking));
  });
  if (lines.length) parts.push(lines.join("\n"));
  turn.chapters.filter((c) => c.beforeStep >= turn.steps.length).forEach((c) => parts.push(`### ${c.title}${c.summary ? `\n> ${c.summary}` : ""}`));
  if (turn.finalReply) parts.push([`**${appName}** ${stamp(turn.finalReply.ts)}`.trim(), turn.finalReply.text].join("\n\n"));
  turn.trailingEvents.forEach((e) => parts.push(eventLines(e)));
  return parts.join("\n\n");
}

export function sessionMarkdown(title: string, turns: Turn[], providerId: string, appName: string, o: { thinking?: boolean } = {}): string {
  return [`# ${title}`, ...turns.map((t) => turnMarkdown(t, providerId, appName, o))].join("\n\n---\n\n") + "\n";
}

// ---- untrusted links ---------------------------------------------------------------------

// Only web addresses leave the page, and only through the shell's opener.
export function externalUrl(href: string | undefined | null): string | null {
  if (!href) return null;
  try {
    const u = new URL(href);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

// ---- deletion ----------------------------------------------------------------------------

export interface DeleteOutcome { providerId: string; sessionId: string; sourcePath: string; success: boolean; error?: string | null }

export function batchResult(outcomes: DeleteOutcome[]): { removed: Set<string>; failed: number; firstError: string | null } {
  const removed = new Set(outcomes.filter((o) => o.success).map(sessionKey));
  const bad = outcomes.filter((o) => !o.success);
  return { removed, failed: bad.length, firstError: bad[0]?.error ?? null };
}

// ---- find in session ---------------------------------------------------------------------

const occurrences = (text: string | undefined | null, q: string) => {
  if (!text || !q) return 0;
  const t = text.toLowerCase();
  let n = 0;
  for (let i = t.indexOf(q); i >= 0; i = t.indexOf(q, i + q.length)) n++;
  return n;
};

function stepTexts(s: Step): (string | undefined)[] {
  const b = s.block as { text?: string; summary?: string } | undefined;
  return [s.title, s.text, s.call?.detail, s.call?.inputPreview, s.result?.preview, b?.summary, ...(s.children ?? []).flatMap(stepTexts)];
}

// Case-insensitive matches per turn over questions, replies, step texts, chapters and events.
export function findMatches(turns: Turn[], query: string): { perTurn: number[]; total: number } {
  const q = query.trim().toLowerCase();
  const perTurn = turns.map((t) =>
    [
      t.question?.text, t.finalReply?.text, ...t.steps.flatMap(stepTexts),
      ...t.chapters.flatMap((c) => [c.title, c.summary]),
      ...[...t.leadingEvents, ...t.trailingEvents].flatMap((e) => [e.text]),
    ].reduce((a, x) => a + occurrences(x, q), 0),
  );
  return { perTurn, total: perTurn.reduce((a, b) => a + b, 0) };
}

// Up to `max` snippets of `width` characters around the find's matches in a text, each centred
// on its match; a match already inside an earlier snippet gets none of its own.
export interface FindSnippet { before: string; match: string; after: string; cutStart: boolean; cutEnd: boolean }
export function findSnippets(text: string, query: string, max = 3, width = 60): FindSnippet[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const lower = text.toLowerCase();
  const out: FindSnippet[] = [];
  let covered = 0;
  for (let i = lower.indexOf(q); i >= 0 && out.length < max; i = lower.indexOf(q, i + q.length)) {
    if (i < covered) continue;
    const from = Math.max(0, i - Math.floor(Math.max(0, width - q.length) / 2));
    const end = Math.min(text.length, from + Math.max(width, q.length));
    const start = Math.max(0, Math.min(from, end - width));
    const flat = (x: string) => x.replace(/\s+/g, " ");
    out.push({ before: flat(text.slice(start, i)), match: flat(text.slice(i, i + q.length)), after: flat(text.slice(i + q.length, end)), cutStart: start > 0, cutEnd: end < text.length });
    covered = end;
  }
  return out;
}

// The turn holding the n-th match (0-based), for scrolling it into view.
export function turnOfMatch(perTurn: number[], n: number): number {
  let left = n;
  for (let i = 0; i < perTurn.length; i++) {
    if (left < perTurn[i]) return i;
    left -= perTurn[i];
  }
  return -1;
}

// The outline's question text: code blocks, images and Markdown marks removed, at most 160
// characters; empty when the question holds only images.
export function outlinePreview(text: string): string {
  const plain = text.replace(/```[\s\S]*?```/g, " ").replace(/!\[[^\]]*\]\([^)]*\)/g, " ").replace(/[#*_`>~]/g, "").replace(/\s+/g, " ").trim();
  return plain.length > 160 ? plain.slice(0, 160) + "…" : plain;
}

// ---- reader rows ---------------------------------------------------------------------------

export const READER_ROW = { question: 96, timeline: 36, step: 32, final: 160, event: 28, chapter: 40, injected: 28, divider: 17 } as const;

// The estimated height of a turn in the reader, from its rows; measured once on screen.
export function turnHeight(turn: Turn, o: { first: boolean; filter: "all" | "chat" | "changes"; expandAll?: boolean; toggled?: boolean; showInjected?: boolean }): number {
  const R = READER_ROW;
  let h = o.first ? 0 : R.divider;
  if (turn.question) h += R.question;
  h += turn.chapters.length * R.chapter;
  if (turn.finalReply) h += R.final;
  if (o.filter === "chat") return h;
  if (o.filter === "changes") return h + turn.steps.filter((s) => s.callKind === "edit" || s.callKind === "write" || s.call?.diff).length * R.step;
  h += (turn.leadingEvents.length + turn.trailingEvents.length) * R.event;
  if (o.showInjected) h += turn.injected.length * R.injected;
  const v = stepsView(turn, { expandAll: o.expandAll, toggled: o.toggled });
  if (v.kind === "single") h += R.step;
  else if (v.kind === "timeline") h += R.timeline + (v.expanded ? turn.steps.length : v.failures.length) * R.step;
  return h;
}

// A step's result preview: failed steps open with 6 lines, others closed with 12; when the
// in-session find matches beyond those lines, every line is shown and the step opens.
export function previewOf(step: Step, find: string): { open: boolean; lines: string[]; hidden: number } {
  const all = (step.result?.preview ?? "").split("\n");
  const bad = failed(step);
  const limit = bad ? 6 : 12;
  const q = find.trim().toLowerCase();
  const beyond = q !== "" && all.slice(limit).some((l) => l.toLowerCase().includes(q));
  const lines = beyond ? all : all.slice(0, limit);
  return { open: bad || beyond, lines, hidden: all.length - lines.length };
}
