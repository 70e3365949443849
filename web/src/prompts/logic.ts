// The Prompts view's rules: target files, sizes, the save checks, the undo of enabling, the
// import reasons, Pi template slugs and the template front matter reader and writer.
import { byteSize as formatSize } from "../lib/format";

export interface Prompt {
  id: string;
  name: string;
  description?: string;
  content: string;
  enabled: boolean;
  createdAt?: number;
  updatedAt?: number;
}

const FILES: Record<string, string> = {
  claude: "CLAUDE.md", "claude-desktop": "CLAUDE.md", gemini: "GEMINI.md", codebuddy: "CODEBUDDY.md",
  hermes: "SOUL.md", copilot: "copilot-instructions.md", workbuddy: "MEMORY.md",
};
export const targetFile = (app: string) => FILES[app] ?? "AGENTS.md";

export const utf8Bytes = (s: string) => new TextEncoder().encode(s).length;
export const codePoints = (s: string) => [...s].length;
// Sizes are written by the shared formatter, in the interface language.
export { formatSize };

export const MCODE_LIMIT = 32768;

export type SaveProblem = { field: "name" | "content"; key: string; values?: Record<string, string> } | null;

export function saveProblem(app: string, name: string, content: string): SaveProblem {
  if (!name.trim()) return { field: "name", key: app === "hermes" ? "nameRequiredHermes" : "nameRequired" };
  if (app === "mcode" && utf8Bytes(content) > MCODE_LIMIT) return { field: "content", key: "mcodeTooLarge", values: { size: formatSize(utf8Bytes(content)) } };
  return null;
}

export function buildPrompt(app: string, existing: Prompt | null, name: string, note: string, content: string, nowSecs: number, nowMs: number): Prompt {
  const p: Prompt = {
    id: existing?.id ?? `prompt-${nowMs}`,
    name: name.trim(),
    content: app === "pi" ? content : content.trim(),
    enabled: existing?.enabled ?? false,
    createdAt: existing?.createdAt ?? nowSecs,
    updatedAt: nowSecs,
  };
  if (note.trim()) p.description = note.trim();
  return p;
}

// What an Undo of "enable" does: re-enable the previous one, disable this one again (when the
// file was blank or missing and nothing was backed up), or nothing.
export type EnableUndo = { kind: "enable"; id: string } | { kind: "disable" } | null;
export function enableUndo(previousEnabled: string | null, fileWasBlank: boolean, backupMade: boolean): EnableUndo {
  if (previousEnabled) return { kind: "enable", id: previousEnabled };
  if (fileWasBlank && !backupMade) return { kind: "disable" };
  return null;
}

// Whether the target file counts as having nothing to lose when enabling: missing or blank, and
// for Pi only missing (an existing empty AGENTS.md is left without an undo).
export const fileWasBlank = (app: string, file: string | null) => file === null || (app !== "pi" && !file.trim());

// The backup prompt made by the back end while enabling: a "backup-" id new since before.
export function newBackup(before: Record<string, Prompt>, after: Record<string, Prompt>): Prompt | null {
  return Object.values(after).find((p) => p.id.startsWith("backup-") && !before[p.id]) ?? null;
}

// Why "Import current file" is unavailable, or null when it is.
export type ImportReason = { key: "missing" | "empty" } | { key: "duplicate"; name: string } | null;
export function importReason(app: string, file: string | null, prompts: Prompt[]): ImportReason {
  if (file === null) return { key: "missing" };
  if (!file.trim()) return { key: "empty" };
  const same = prompts.find((p) => (app === "pi" ? p.content === file : p.content.trim() === file.trim()));
  return same ? { key: "duplicate", name: same.name } : null;
}

export function matchesPrompt(p: Prompt, query: string): boolean {
  const q = query.trim().toLowerCase();
  return !q || [p.id, p.name, p.description ?? "", p.content].some((v) => v.toLowerCase().includes(q));
}

export function detailLine(p: Prompt): string {
  if (p.description?.trim()) return p.description.trim();
  const line = p.content.split(/\r?\n/).find((l) => l.trim() !== "");
  return line ? line.replace(/^[#\s]+/, "") : "";
}

// When a prompt was last changed: "today" with the 24-hour time, else the date (short month and
// day, the year only when it isn't this year), in the given locale.
export function updatedLabel(updatedAt: number, now: Date, locale: string): { key: "updatedToday"; time: string } | { key: "updatedOn"; date: string } {
  const at = new Date(updatedAt * 1000);
  const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  if (sameDay) return { key: "updatedToday", time: `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}` };
  const opts: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", ...(at.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}) };
  return { key: "updatedOn", date: new Intl.DateTimeFormat(locale, opts).format(at) };
}

// The first non-empty lines of a file, for a preview.
export const firstLines = (text: string, n: number) => text.split(/\r?\n/).filter((l) => l.trim() !== "").slice(0, n);

// ---- Pi templates ------------------------------------------------------------------------

const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;
// eslint-disable-next-line no-control-regex
const BAD = /[\u0000-\u001f\u007f-\u009f<>:"/\\|?*\s]/;

export function slugValid(slug: string): boolean {
  if (!slug || utf8Bytes(slug) > 128) return false;
  if (slug === "." || slug === ".." || slug.startsWith(".") || slug.endsWith(".")) return false;
  if (BAD.test(slug)) return false;
  return !RESERVED.test(slug);
}

export function slugProblem(raw: string, others: readonly string[]): string | null {
  const slug = raw.trim();
  if (!slug) return "slugRequired";
  if (!slugValid(slug)) return "slugInvalid";
  if (others.includes(slug)) return "slugTaken";
  return null;
}

export interface FrontMatter {
  eol: "\n" | "\r\n";
  // The lines inside the block (without the fences), or null when there is no block.
  lines: string[] | null;
  body: string;
}

export function splitFrontMatter(text: string): FrontMatter {
  const eol = text.includes("\r\n") ? "\r\n" : "\n";
  const lines = text.split(/\r?\n/);
  if (lines[0]?.trim() === "---") {
    const end = lines.findIndex((l, i) => i > 0 && l.trim() === "---");
    if (end > 0) return { eol, lines: lines.slice(1, end), body: lines.slice(end + 1).join(eol) };
  }
  return { eol, lines: null, body: text };
}

const KEY = /^([A-Za-z0-9_-]+)\s*:(.*)$/;

function unquote(v: string): string {
  const t = v.trim();
  if (t.startsWith('"') && t.endsWith('"') && t.length >= 2) {
    try {
      return String(JSON.parse(t)).trim();
    } catch {
      return t.slice(1, -1).trim();
    }
  }
  if (t.startsWith("'") && t.endsWith("'") && t.length >= 2) return t.slice(1, -1).replace(/''/g, "'").trim();
  return t;
}

// The value of one key and the line range it spans inside the block.
function findKey(lines: string[], key: string): { value: string; from: number; to: number } | null {
  for (let i = 0; i < lines.length; i++) {
    const m = KEY.exec(lines[i]);
    if (!m || m[1] !== key) continue;
    const raw = m[2].trim();
    if (raw === "|" || raw === ">" || raw === "") {
      let j = i + 1;
      const parts: string[] = [];
      while (j < lines.length && (lines[j].trim() === "" || /^\s/.test(lines[j]))) parts.push(lines[j++].trim());
      const kept = parts.filter(Boolean);
      return { value: raw === "|" ? kept.join("\n") : kept.join(" "), from: i, to: j };
    }
    return { value: unquote(raw), from: i, to: i + 1 };
  }
  return null;
}

export function frontValue(text: string, key: string): string | null {
  const fm = splitFrontMatter(text);
  return fm.lines ? (findKey(fm.lines, key)?.value ?? null) : null;
}

// The editor's two fields: the description as notes, the rest of the file as the body.
export function readTemplate(text: string): { notes: string; body: string } {
  const fm = splitFrontMatter(text);
  if (!fm.lines) return { notes: "", body: text };
  const found = findKey(fm.lines, "description");
  if (!found) return { notes: "", body: text };
  const rest = [...fm.lines.slice(0, found.from), ...fm.lines.slice(found.to)];
  if (!rest.some((l) => l.trim() !== "")) return { notes: found.value, body: fm.body };
  return { notes: found.value, body: ["---", ...rest, "---"].join(fm.eol) + fm.eol + fm.body };
}

// The file written back: the description inserted as the first line of the front matter (or a
// new block), the file's own line ending kept.
export function writeTemplate(notes: string, body: string, original: string): string {
  if (!notes.trim()) return body;
  const eol = original.includes("\r\n") || body.includes("\r\n") ? "\r\n" : "\n";
  const line = `description: ${JSON.stringify(notes.trim())}`;
  const fm = splitFrontMatter(body);
  if (fm.lines) return ["---", line, ...fm.lines, "---"].join(eol) + eol + fm.body;
  return ["---", line, "---"].join(eol) + eol + body;
}

export function templatePreview(content: string): string {
  const desc = frontValue(content, "description");
  const text = desc ?? splitFrontMatter(content).body.split(/\r?\n/).find((l) => l.trim() !== "" && l.trim() !== "---") ?? "";
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > 140 ? `${flat.slice(0, 139)}…` : flat;
}

// ---- copy to other apps ------------------------------------------------------------------

// Pre-ticked: the tools without a prompt of the same name; Hermes never (its file is a persona).
export function copyPreticked(name: string, byApp: Record<string, Prompt[]>): string[] {
  return Object.entries(byApp)
    .filter(([app, list]) => app !== "hermes" && !list.some((p) => p.name === name))
    .map(([app]) => app);
}

export function copyOf(p: Prompt, nowSecs: number, nowMs: number, i: number): Prompt {
  const c: Prompt = { id: `prompt-${nowMs + i}`, name: p.name, content: p.content, enabled: false, createdAt: nowSecs, updatedAt: nowSecs };
  if (p.description) c.description = p.description;
  return c;
}

// The one toast the prompts views report in, and what an undo's outcome replaces of it in place
// (the description and the Undo action of the report it answers, and its longer stay).
export const RESULT_TOAST = "prompts-result";
export const UNDO_OUTCOME = { id: RESULT_TOAST, description: undefined, action: undefined, duration: 4000 } as const;
