// jsdom lacks a few browser facilities the views use.
if (!window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false, media: query, onchange: null,
    addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {}, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}

// Lazy views and queries settle later on a loaded machine than the library's 1 s default.
import { configure } from "@testing-library/react";
configure({ asyncUtilTimeout: 10_000 });

// A view's timers can outlive the test file that started them (a toast's exit timer, say) and
// then fire after the page environment is gone, failing whichever file runs next. Timers still
// pending once every test and hook of a file is done are cleared.
import { afterAll } from "vitest";
const pendingTimers = new Set<ReturnType<typeof setTimeout>>();
const nodeSetTimeout = globalThis.setTimeout;
const nodeClearTimeout = globalThis.clearTimeout;
globalThis.setTimeout = ((handler: (...args: unknown[]) => void, ms?: number, ...args: unknown[]) => {
  const id = nodeSetTimeout(() => {
    pendingTimers.delete(id);
    handler(...args);
  }, ms);
  pendingTimers.add(id);
  return id;
}) as typeof setTimeout;
globalThis.clearTimeout = ((id?: ReturnType<typeof setTimeout>) => {
  if (id !== undefined) pendingTimers.delete(id);
  nodeClearTimeout(id);
}) as typeof clearTimeout;
afterAll(() => {
  for (const id of pendingTimers) nodeClearTimeout(id);
  pendingTimers.clear();
});
