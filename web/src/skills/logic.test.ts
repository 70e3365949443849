import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DISCOVERY_CACHE_KEY, effectiveTargets, INSTALL_TO_KEY, installToTargets, loadDiscovery, mergeRepoSkills, parseRepoUrl, parseSkillError,
  readInstallTargets, tokenSite,
} from "./logic";

afterEach(() => localStorage.clear());

describe("repository addresses", () => {
  it.each([
    ["owner/name.git/", { ok: true, owner: "owner", name: "name" }],
    ["https://github.com/acme/skills", { ok: true, owner: "acme", name: "skills" }],
    ["https://www.github.com/acme/skills.git", { ok: true, owner: "acme", name: "skills" }],
    ["https://gitlab.example.com/group/sub/repo/-/tree/main", { ok: true, host: "gitlab.example.com", owner: "group/sub", name: "repo" }],
    ["https://gitea.example.com/o/r/src/branch/dev/skills", { ok: true, host: "gitea.example.com", owner: "o", name: "r" }],
    ["git@gitlab.com:team/tools/skills.git", { ok: true, host: "gitlab.com", owner: "team/tools", name: "skills" }],
    ["ssh://git@git.example.org/a/b", { ok: true, host: "git.example.org", owner: "a", name: "b" }],
    ["http://gitlab.example.com/group/repo", { ok: false, error: "httpRefused" }],
    ["https://github.com/acme/skills/tree/main", { ok: false, error: "invalid" }],
    ["just-a-name", { ok: false, error: "invalid" }],
  ])("%s", (text, expected) => expect(parseRepoUrl(text)).toEqual(expected));

  it.each([
    ["https://www.GitHub.com/acme/x", "github.com"],
    ["git@gitlab.example.com:a/b", "gitlab.example.com"],
    ["Gitea.Example.org", "gitea.example.org"],
  ])("token site of %s", (text, site) => expect(tokenSite(text)).toBe(site));
});

describe("install targets", () => {
  it("drops unknown stored ids and falls back to the first visible column", () => {
    localStorage.setItem(INSTALL_TO_KEY, JSON.stringify(["claude", "bogus", "pi"]));
    expect(readInstallTargets()).toEqual(["claude", "pi"]);
    expect(effectiveTargets(["pi"], ["codex", "gemini"])).toEqual(["codex"]);
    localStorage.setItem(INSTALL_TO_KEY, "{not json");
    expect(readInstallTargets()).toEqual(["claude", "codex"]);
  });

  it("installs into the first target and reports the failed third one", async () => {
    const install = vi.fn(async (app: string) => ({ id: "s1", app }));
    const toggle = vi.fn(async (p: { app: string }) => {
      if (p.app === "gemini") throw "read-only";
    });
    const { skill, rest } = await installToTargets(["claude", "codex", "gemini"], install, toggle, String);
    expect(install).toHaveBeenCalledWith("claude");
    expect(skill.id).toBe("s1");
    expect(rest.ok.map((p) => p.app)).toEqual(["codex"]);
    expect(rest.failed).toEqual([{ pair: { id: "s1", app: "gemini", enabled: true }, error: "read-only" }]);
  });
});

describe("discovery cache", () => {
  const repos = [{ owner: "a", name: "b", branch: "main", enabled: true }];
  const result = { skills: [{ key: "a/b:x", name: "x", directory: "x" }], failures: [] };

  it("shows the cached list without a back-end call while the repositories are unchanged", async () => {
    const fetch = vi.fn(async () => result);
    await loadDiscovery(repos, false, fetch);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(await loadDiscovery([...repos], false, fetch)).toEqual(result);
    expect(fetch).toHaveBeenCalledTimes(1);
    await loadDiscovery([{ ...repos[0], enabled: false }], false, fetch);
    expect(fetch).toHaveBeenCalledTimes(2);
    await loadDiscovery([{ ...repos[0], enabled: false }], true, fetch);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(localStorage.getItem(DISCOVERY_CACHE_KEY)).toBeTruthy();
  });

  it("replaces one repository's skills in place, without duplicate keys, by name", () => {
    const list = [
      { key: "a/b:z", name: "z", directory: "z", repoOwner: "a", repoName: "b" },
      { key: "c/d:m", name: "m", directory: "m", repoOwner: "c", repoName: "d" },
    ];
    const merged = mergeRepoSkills(list, "a", "b", [
      { key: "a/b:k", name: "k", directory: "k", repoOwner: "a", repoName: "b" },
      { key: "C/D:M", name: "m2", directory: "m", repoOwner: "a", repoName: "b" },
    ]);
    expect(merged.map((s) => s.key)).toEqual(["a/b:k", "c/d:m"]);
  });
});

describe("skill errors", () => {
  it("reads the structured form and the first line of plain text", () => {
    expect(parseSkillError('{"code":"DOWNLOAD_FAILED","context":{"status":"404"},"suggestion":"http404"}')).toEqual({ code: "DOWNLOAD_FAILED", context: { status: "404" }, suggestion: "http404" });
    expect(parseSkillError("boom\ntrace")).toEqual({ text: "boom" });
  });
});

describe("directory search", () => {
  it("appends pages without repeated keys and needs two characters", async () => {
    const { mergePage, searchable } = await import("./logic");
    const a = { key: "a", name: "a", directory: "a" };
    const b = { key: "b", name: "b", directory: "b" };
    expect(mergePage([a], [a, b]).map((s) => s.key)).toEqual(["a", "b"]);
    expect([searchable(" x "), searchable("xy")]).toEqual([false, true]);
  });
});

describe("import from this computer", () => {
  it("switches on the ticked tools where the skill was found, and those where none was", async () => {
    const { importApps, importColumns } = await import("./logic");
    const a = { name: "a", directory: "a", path: "/a", foundIn: ["claude"] };
    const b = { name: "b", directory: "b", path: "/b", foundIn: ["agents"] };
    expect(importApps(a, ["claude", "codex"], [a, b])).toEqual({ openclaw: false, pi: false, claude: true, codex: true });
    expect(importApps(b, ["claude", "codex"], [a, b])).toEqual({ openclaw: false, pi: false, claude: false, codex: true });
    expect(importColumns(["claude", "pi", "omp", "codex"])).toEqual(["claude", "codex"]);
  });
});
