// The pricing panel's rules: the search and its Enter action, the editor's checks, the price
// text, and the sidebar "Today" items. Pure functions over the stored prices.
import type { ModelPricingInfo } from "./sync";

// Digits with an optional decimal part; signs, exponents and blanks are refused.
export const PRICE_PATTERN = /^\d+(\.\d+)?$/;
export const isValidPrice = (text: string) => PRICE_PATTERN.test(text.trim());

export type PriceProblem = "modelIdRequired" | "priceInvalid" | null;
export function checkPrice(p: { modelId: string; prices: string[] }): PriceProblem {
  if (!p.modelId.trim()) return "modelIdRequired";
  return p.prices.every(isValidPrice) ? null : "priceInvalid";
}

// "$" and the value with up to 4 decimals, trailing zeros dropped but at least 2.
export function formatPrice(text: string): string {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n)) return "$" + text;
  let s = n.toFixed(4);
  while (s.endsWith("0") && s.length - s.indexOf(".") > 3) s = s.slice(0, -1);
  return "$" + s;
}

// A query matches at the start of the id or name or right after a space, "-", ".", "_" or "/".
export function matchesPrice(p: ModelPricingInfo, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [p.modelId, p.displayName].some((field) => {
    const f = (field ?? "").toLowerCase();
    for (let i = f.indexOf(q); i >= 0; i = f.indexOf(q, i + 1)) if (i === 0 || " -._/".includes(f[i - 1])) return true;
    return false;
  });
}

export function searchPrices(list: ModelPricingInfo[], query: string): ModelPricingInfo[] {
  const q = query.trim().toLowerCase();
  const hits = list.filter((p) => matchesPrice(p, q));
  const exact = hits.findIndex((p) => p.modelId.toLowerCase() === q);
  if (exact > 0) hits.unshift(...hits.splice(exact, 1));
  return hits;
}

export type EnterAction = { kind: "edit"; price: ModelPricingInfo } | { kind: "add"; modelId: string } | null;
export function enterAction(list: ModelPricingInfo[], query: string, composing = false): EnterAction {
  if (composing || !query.trim()) return null;
  const [first] = searchPrices(list, query);
  return first ? { kind: "edit", price: first } : { kind: "add", modelId: query.trim() };
}

export const TODAY_ITEMS = ["cost", "tokens", "requests", "hitRate"] as const;
export type TodayItem = (typeof TODAY_ITEMS)[number];
export const MAX_TODAY_ITEMS = 2;

// Toggling keeps the items in the list's order; a third one cannot be added.
export function toggleTodayItem(items: readonly string[], item: TodayItem): TodayItem[] {
  const set = new Set(items.filter((x): x is TodayItem => (TODAY_ITEMS as readonly string[]).includes(x)));
  if (set.has(item)) set.delete(item);
  else if (set.size < MAX_TODAY_ITEMS) set.add(item);
  return TODAY_ITEMS.filter((x) => set.has(x));
}
export const todayItemDisabled = (items: readonly string[], item: TodayItem) => !items.includes(item) && items.length >= MAX_TODAY_ITEMS;

// A manual rate: a number greater than 0.
export function parseRate(text: string): number | null {
  const n = Number(text.trim());
  return text.trim() !== "" && Number.isFinite(n) && n > 0 ? n : null;
}
