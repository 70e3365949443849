import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { clearAllAreas, clearArea, hasUnsavedChanges, installUnsavedTracking } from "./unsavedGuard";

describe("unsaved-changes tracking", () => {
  beforeAll(() => installUnsavedTracking());
  beforeEach(() => {
    clearAllAreas();
    document.body.innerHTML = `
      <div data-editor-area="form">
        <input id="text" /><input id="box" type="checkbox" />
        <div data-guard-ignore><input id="search" /></div>
        <button id="plain">Plain</button><button id="toggle" aria-pressed="false">T</button>
      </div>
      <input id="outside" />`;
  });
  const fire = (id: string, type: string) => document.getElementById(id)!.dispatchEvent(new Event(type, { bubbles: true }));

  it.each([
    ["typing in the editor", "text", "input", true],
    ["ticking a checkbox", "box", "click", true],
    ["a pressed-state button", "toggle", "click", true],
    ["a plain button", "plain", "click", false],
    ["an ignored part", "search", "input", false],
    ["outside any editor", "outside", "input", false],
  ])("%s", (_n, id, type, changed) => {
    fire(id, type);
    expect(hasUnsavedChanges()).toBe(changed);
  });

  it("a saved editor clears its mark", () => {
    fire("text", "change");
    clearArea("form");
    expect(hasUnsavedChanges()).toBe(false);
  });

  it("an editor that left the page takes its mark with it", () => {
    fire("text", "input");
    document.querySelector("[data-editor-area]")!.remove();
    expect(hasUnsavedChanges()).toBe(false);
    document.body.innerHTML = `<div data-editor-area="form"><input id="text" /></div>`;
    expect(hasUnsavedChanges()).toBe(false);
  });
});
