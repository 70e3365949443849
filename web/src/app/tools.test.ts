import { describe, expect, it } from "vitest";
import { APP_IDS, CAPS, resolveAppOrder, visibleApps } from "./tools";
import { readLastView, validViewFor, zoomStep } from "../shell/storage";

describe("sidebar order", () => {
  it("places missing tools after the latest of their predecessors", () => {
    expect(resolveAppOrder(["codex", "claude"]).slice(0, 5)).toEqual(["codex", "claude", "claude-desktop", "gemini", "grokbuild"]);
  });
  it("drops unknown and repeated ids; an empty order is the default", () => {
    expect(resolveAppOrder(["nope", "qoder", "qoder"])).toEqual([...APP_IDS]);
    expect(resolveAppOrder(["gemini", "nope", "claude"]).slice(0, 4)).toEqual(["gemini", "claude", "claude-desktop", "codex"]);
    expect(resolveAppOrder([])).toEqual([...APP_IDS]);
    expect(resolveAppOrder(undefined)).toHaveLength(19);
  });
  it("hides tools marked false only", () => {
    expect(visibleApps(["claude", "codex", "gemini"], { codex: false, gemini: true })).toEqual(["claude", "gemini"]);
  });
  it("knows which tools route and which add side by side", () => {
    expect(APP_IDS.filter((a) => CAPS[a].routeMode)).toEqual(["claude", "claude-desktop", "codex", "gemini", "grokbuild", "agy"]);
    expect(APP_IDS.filter((a) => CAPS[a].stack)).toEqual(["claude", "claude-desktop", "codex", "agy"]);
    expect(APP_IDS.filter((a) => CAPS[a].piFamily)).toEqual(["pi", "omp"]);
  });
});

describe("stored view and zoom", () => {
  it.each([
    ["openclawTools", "openclaw", "openclawConfig"],
    ["openclawTools", "codex", "providers"],
    ["hermesMemory", "codex", "providers"],
    ["bogus", "codex", "providers"],
    ["usage", "codex", "usage"],
  ])("last view %s with %s opens %s", (stored, app, view) => {
    localStorage.setItem("tallowby-last-view", stored);
    expect(validViewFor(app, readLastView())).toBe(view);
  });
  it("zoom steps stop at the ends", () => {
    expect(zoomStep(1.25, 1)).toBe(1.25);
    expect(zoomStep(1, 1)).toBe(1.1);
    expect(zoomStep(0.9, -1)).toBe(0.9);
  });
});
