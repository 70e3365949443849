import { describe, expect, it } from "vitest";
import {
  completeInstalled, discoverList, initialApp, installedEntry, offeredApps, OperationRegistry, PLUGIN_CAPS, parsePage, pluginErrorCode, rowKeys,
} from "./logic";

describe("plugins", () => {
  it.each([["grokbuild", true], ["openclaw", true], ["pi", true], ["claude", false], ["codex", false], ["agy", false]])(
    "installing on %s asks first: %s", (app, asks) => expect(PLUGIN_CAPS[app].confirmInstall).toBe(asks));

  it("completes installed entries from the catalog and leaves them out of Discover", () => {
    const installed = [{ id: "fmt@m", catalogId: "fmt" }, { id: "lint", description: "mine", displayName: "Lint" }];
    const catalog = [{ id: "fmt", description: "Formats", displayName: "Formatter", category: "tools" }, { id: "x", installedId: "lint" }, { id: "new" }];
    expect(completeInstalled(installed, catalog)[0]).toMatchObject({ description: "Formats", displayName: "Formatter", category: "tools" });
    expect(discoverList(installed, catalog).map((c) => c.id)).toEqual(["new"]);
  });

  it("gives duplicate rows distinct keys, treating user scope as having no project", () => {
    const keys = rowKeys([
      { id: "a", scope: "user", projectPath: "/p" },
      { id: "a", scope: "user" },
      { id: "a", scope: "project", projectPath: " /p " },
      { id: "a", scope: "project", projectPath: "/p" },
    ]);
    expect(keys).toEqual(["a|user|", "a|user|#1", "a|project|/p", "a|project|/p#1"]);
    expect(new Set(keys).size).toBe(4);
  });

  it("refuses a second toggle while the first runs and refreshes when the last operation ends", () => {
    const ops = new OperationRegistry();
    expect(ops.begin("claude", "p1", "toggle")).toBe(true);
    expect(ops.begin("claude", "p1", "toggle")).toBe(false);
    expect(ops.begin("codex", "p1", "toggle")).toBe(true);
    expect(ops.begin("claude", "p2", "install")).toBe(true);
    expect(ops.end("claude", "p1", ["installed"])).toEqual([]);
    expect(ops.end("claude", "p2", ["catalog"]).sort()).toEqual(["catalog", "installed"]);
    expect(ops.busy("claude")).toBe(false);
    expect(ops.busy("codex", "p1")).toBe(true);
  });

  it("chooses the tool and reads pages and error codes", () => {
    expect(offeredApps(["claude", "gemini"])).toEqual(["claude"]);
    expect(offeredApps(["gemini"]).length).toBe(7);
    expect(initialApp("gemini", ["claude", "codex"])).toBe("claude");
    expect(initialApp("pi", ["codex"])).toBe("codex");
    expect([parsePage("3", 1, 5), parsePage("0", 2, 5), parsePage("6", 2, 5), parsePage("2.5", 2, 5)]).toEqual([3, 2, 2, 2]);
    expect(pluginErrorCode('{"code":"PLUGIN_IN_USE"}')).toBe("PLUGIN_IN_USE");
    expect(pluginErrorCode("boom")).toBeNull();
    expect(installedEntry("pi", { id: "x", installedId: "pkg", marketplace: "npm" }, true)).toMatchObject({ id: "pkg", name: "pkg", marketplace: undefined, enabled: false, scope: undefined });
  });
});
