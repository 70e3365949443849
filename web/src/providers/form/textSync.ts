// Replacing the editor's text from outside without disturbing the user: only the differing
// middle part changes, and a position is carried over by a unique stretch of text next to it.

export interface MiddleChange {
  from: number;
  to: number;
  insert: string;
}

export function middleChange(oldText: string, newText: string): MiddleChange | null {
  if (oldText === newText) return null;
  let start = 0;
  const max = Math.min(oldText.length, newText.length);
  while (start < max && oldText.charCodeAt(start) === newText.charCodeAt(start)) start++;
  let endOld = oldText.length, endNew = newText.length;
  while (endOld > start && endNew > start && oldText.charCodeAt(endOld - 1) === newText.charCodeAt(endNew - 1)) {
    endOld--;
    endNew--;
  }
  return { from: start, to: endOld, insert: newText.slice(start, endNew) };
}

const ANCHOR = 96;

function uniqueIndex(text: string, needle: string): number {
  if (needle === "") return -1;
  const i = text.indexOf(needle);
  return i >= 0 && text.indexOf(needle, i + 1) < 0 ? i : -1;
}

// The new position of `pos`: after a unique occurrence of up to 96 characters following it, else
// before it; null when neither is unique (the caller then maps through the change).
export function mapByAnchor(oldText: string, newText: string, pos: number): number | null {
  for (let len = Math.min(ANCHOR, oldText.length - pos); len > 0; len = Math.floor(len / 2)) {
    const i = uniqueIndex(newText, oldText.slice(pos, pos + len));
    if (i >= 0) return i;
    if (len === 1) break;
  }
  for (let len = Math.min(ANCHOR, pos); len > 0; len = Math.floor(len / 2)) {
    const i = uniqueIndex(newText, oldText.slice(pos - len, pos));
    if (i >= 0) return i + len;
    if (len === 1) break;
  }
  return null;
}

export function mapThroughChange(c: MiddleChange, pos: number): number {
  if (pos <= c.from) return pos;
  if (pos >= c.to) return pos + c.insert.length - (c.to - c.from);
  return c.from + c.insert.length;
}

export type JsonProblem = { key: string; values?: Record<string, string> } | null;

export function jsonProblem(text: string): JsonProblem {
  if (text.trim() === "") return null;
  try {
    const v = JSON.parse(text);
    if (!v || typeof v !== "object" || Array.isArray(v)) return { key: "providerForm.json.notObject" };
    return null;
  } catch (e) {
    return { key: "providerForm.json.parseError", values: { error: (e as Error).message } };
  }
}

export function formatJson(text: string): string {
  if (text.trim() === "") return text;
  return JSON.stringify(JSON.parse(text), null, 2);
}
