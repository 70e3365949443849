// Pure rules of the maker's notices: which notices are still valid, which are unseen, the stored
// copy's shape, and the links in a notice's text (https only, never with user information).

export interface MakerNotice {
  id: number;
  title: string;
  content: string;
  updated_at: string;
  ends_at?: string | null;
}

export interface StoredNotices {
  checked: number;
  notices: MakerNotice[];
}

export const NOTICES_KEY = "quillmark.notices.v1";
export const SEEN_KEY = "quillmark.notices.seen.v1";

export const noticeStamp = (n: MakerNotice) => `${n.id}/${n.updated_at}`;

function isNotice(v: unknown): v is MakerNotice {
  if (!v || typeof v !== "object") return false;
  const n = v as Record<string, unknown>;
  return (
    Number.isInteger(n.id) && typeof n.title === "string" && typeof n.content === "string" && typeof n.updated_at === "string" &&
    (n.ends_at === undefined || n.ends_at === null || typeof n.ends_at === "string")
  );
}

// The stored copy, only when it is well-formed.
export function parseStored(text: string | null): StoredNotices | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    if (!v || typeof v.checked !== "number" || !Array.isArray(v.notices) || !v.notices.every(isNotice)) return null;
    return v as StoredNotices;
  } catch {
    return null;
  }
}

export function parseSeen(text: string | null): string[] {
  try {
    const v = JSON.parse(text ?? "[]");
    return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
  } catch {
    return [];
  }
}

// Notices whose end has not passed, and the next end time still ahead (to re-evaluate then).
export function validNotices(list: MakerNotice[], now: number): { valid: MakerNotice[]; nextEnd: number | null } {
  let nextEnd: number | null = null;
  const valid = list.filter((n) => {
    if (!n.ends_at) return true;
    const end = Date.parse(n.ends_at);
    if (Number.isNaN(end)) return true;
    if (end <= now) return false;
    if (nextEnd === null || end < nextEnd) nextEnd = end;
    return true;
  });
  return { valid, nextEnd };
}

export const unseenNotices = (list: MakerNotice[], seen: string[]) => list.filter((n) => !seen.includes(noticeStamp(n)));

export type Segment = { text: string; href?: string };

// Splits a notice's text into plain runs and https links. Addresses with user information, or
// any other scheme, stay plain text.
export function linkSegments(content: string): Segment[] {
  const out: Segment[] = [];
  const re = /https:\/\/[^\s<>"'）)】]+/g;
  let last = 0;
  for (let m = re.exec(content); m; m = re.exec(content)) {
    let url = m[0].replace(/[.,;:!?，。；：！？]+$/, "");
    let ok = false;
    try {
      const u = new URL(url);
      ok = u.protocol === "https:" && u.username === "" && u.password === "" && !url.slice(8).split(/[/?#]/)[0].includes("@");
    } catch {
      ok = false;
    }
    if (!ok) continue;
    if (m.index > last) out.push({ text: content.slice(last, m.index) });
    out.push({ text: url, href: url });
    last = m.index + url.length;
    re.lastIndex = last;
  }
  if (last < content.length) out.push({ text: content.slice(last) });
  return out;
}
