import { afterEach, describe, expect, it, vi } from "vitest";
import {
  discoverState, DISCOVERY_CACHE_KEY, dropHostFromCache, effectiveTargets, INSTALL_TO_KEY, installToTargets, loadDiscovery, mergeRepoSkills, movedAsideIn, parseRepoUrl, parseSkillError,
  readDiscoveryCache, readInstallTargets, repoFingerprint, shortReason, skillErrorText, tokenSite, updateCachedRepo,
  type DiscoveryResult, type Lookup,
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

describe("discovered skill states", () => {
  const mine = { id: "acme/kit:skills/planner", name: "Planner", directory: "planner", repoHost: "github.com", repoOwner: "acme", repoName: "kit", apps: {} } as any;
  const local = { id: "local:planner", name: "My planner", directory: "Planner", apps: {} } as any;
  it.each([
    ["a skill in a subfolder, installed from the same repository", "skills/planner", [mine], "installed"],
    ["the same folder name from another source", "skills/planner", [local], "conflict"],
    ["a top-level folder of the repository", "planner", [mine], "installed"],
    ["a folder nobody uses", "skills/other", [mine, local], "available"],
  ])("%s", (_what, directory, installed, kind) => {
    const d = { key: `acme/kit:${directory}`, name: "Planner", description: "", directory, repoOwner: "acme", repoName: "kit", repoBranch: "main" } as any;
    expect(discoverState(d, installed, null, {}).kind).toBe(kind);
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

describe("in-place discovery updates", () => {
  const kit = { owner: "acme", name: "kit", branch: "main", enabled: true };
  const other = { host: "gitlab.example.com", owner: "grp", name: "lib", branch: "main", enabled: true };
  const s = (repo: { owner: string; name: string; host?: string }, dir: string) => ({ key: `${repo.owner}/${repo.name}:${dir}`, name: dir, directory: dir, repoOwner: repo.owner, repoName: repo.name, repoHost: repo.host });
  const seed = () =>
    localStorage.setItem(DISCOVERY_CACHE_KEY, JSON.stringify({ fingerprint: repoFingerprint([kit, other]), result: { skills: [s(kit, "old"), s(other, "g")], failures: [{ owner: "acme", name: "kit", error: "boom" }] } }));
  const deferred = <T,>() => {
    let resolve!: (v: T) => void;
    const promise = new Promise<T>((r) => (resolve = r));
    return { promise, resolve };
  };

  it("applies only the latest of two changes to one repository, and keeps the cache valid", async () => {
    seed();
    const first = deferred<DiscoveryResult>();
    const slow = updateCachedRepo(kit, async () => [kit, other], () => first.promise);
    const fast = await updateCachedRepo(kit, async () => [kit, other], async () => ({ skills: [s(kit, "new")], failures: [] }));
    first.resolve({ skills: [s(kit, "stale")], failures: [] });
    expect(await slow).toBeNull();
    expect(fast?.skills.map((x) => x.directory)).toEqual(["new"]);
    const cached = readDiscoveryCache()!;
    expect(cached.result.skills.map((x) => x.directory)).toEqual(["g", "new"]);
    expect(cached.result.failures).toEqual([]);
    const fetch = vi.fn();
    await loadDiscovery([kit, other], false, fetch);
    expect(fetch).not.toHaveBeenCalled();
  });

  it("removes a repository's skills when it is removed", async () => {
    seed();
    await updateCachedRepo(kit, async () => [other], vi.fn(), true);
    expect(readDiscoveryCache()!.result.skills.map((x) => x.directory)).toEqual(["g"]);
  });

  it("a token change drops changes in flight and the site's skills, and the next opening reads again", async () => {
    seed();
    const pending = deferred<DiscoveryResult>();
    const change = updateCachedRepo(other, async () => [kit, other], () => pending.promise);
    dropHostFromCache("gitlab.example.com");
    pending.resolve({ skills: [s(other, "g2")], failures: [] });
    expect(await change).toBeNull();
    expect(readDiscoveryCache()!.result.skills.map((x) => x.directory)).toEqual(["old"]);
    const fetch = vi.fn(async () => ({ skills: [], failures: [] }));
    await loadDiscovery([kit, other], false, fetch);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});

describe("skill error texts", () => {
  const texts: Record<string, string> = {
    "skillsPage.errors.DOWNLOAD_FAILED": "Download failed: HTTP {{status}}",
    "skillsPage.errors.unknown": "Unknown error",
    "skillsPage.suggestions.http404": "Not found (HTTP 404)",
    "skillsPage.suggestions.checkNetwork": "Check the network",
  };
  const look: Lookup = (key, values) => (key in texts ? texts[key].replace(/\{\{(\w+)\}\}/g, (_, k) => String(values?.[k] ?? "")) : null);
  it.each([
    ['{"code":"DOWNLOAD_FAILED","context":{"status":"500"},"suggestion":"checkNetwork"}', "Download failed: HTTP 500\nCheck the network", "Download failed: HTTP 500"],
    ['{"code":"DOWNLOAD_FAILED","context":{"status":"404"},"suggestion":"http404"}', "Download failed: HTTP 404\nNot found (HTTP 404)", "Not found (HTTP 404)"],
    ['{"code":"SOMETHING_NEW","context":{},"suggestion":null}', "Unknown error", "Unknown error"],
    ["数据库任务失败: locked\nmore", "数据库任务失败: locked", "数据库任务失败: locked"],
  ])("%s", (raw, full, short) => {
    expect(skillErrorText(raw, look)).toBe(full);
    expect(shortReason(raw, look)).toBe(short);
  });
});

describe("movedAsideIn", () => {
  const m = { app: "codex", directory: "pdf", path: "/h/.codex/skills/pdf", backupId: "b1", backupPath: "/h/b/b1" };
  it.each([
    ["a toggle's answer", { movedAside: [m] }, [m]],
    ["an installed skill without the member", { id: "local:pdf", name: "pdf" }, []],
    ["the import's skills", [{ id: "a" }, { id: "b", movedAside: [m, m] }], [m, m]],
    ["the re-sync's tools", [{ app: "claude", ok: true, movedAside: [m] }, { app: "codex", ok: false, error: "x" }], [m]],
    ["null", null, []],
    ["an entry that is not one", { movedAside: [{ app: "codex" }, 3] }, []],
  ])("%s", (_, answer, expected) => {
    expect(movedAsideIn(answer)).toEqual(expected);
  });
});
