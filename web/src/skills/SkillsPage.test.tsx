// The Skills page against a fake bridge: installs into three targets with the third failing,
// the cached discovery and its row states, selections and filters, the update check's cache,
// access tokens and the storage move.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { DISCOVERY_CACHE_KEY, INSTALL_TO_KEY, repoFingerprint, type InstalledSkill } from "./logic";
import { SkillsPage } from "./SkillsPage";

beforeAll(async () => {
  // jsdom lays nothing out: every element gets a box, so the virtual list shows its rows.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 600 });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 800 });
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(() => {
  cleanup();
  localStorage.clear();
});

const skill = (id: string, apps: Record<string, boolean>, more: Partial<InstalledSkill> = {}): InstalledSkill => ({ id, name: id, directory: id, apps, ...more });
const repo = { owner: "acme", name: "kit", branch: "main", enabled: true };

function renderPage(installed: InstalledSkill[], answers: Record<string, (a: any) => unknown> = {}) {
  const bridge = installFakeBridge({
    get_installed_skills: () => installed,
    refresh_local_skill_metadata: () => 0,
    scan_unmanaged_skills: () => [],
    get_tallowby_skills_dir: () => "/home/u/.quillmark-tallowby/skills",
    "plugin:path|resolve_directory": () => "/home/u",
    get_skill_repos: () => [repo],
    toggle_skill_app: ({ id, app, enabled }) => {
      const s = installed.find((x) => x.id === id);
      if (s) s.apps[app] = enabled;
      return null;
    },
    ...answers,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <SkillsPage visibleApps={["claude", "codex", "gemini"]} />
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}
const cell = (name: string, app: string) => screen.getByRole("switch", { name: `${name} · ${app}` });

describe("Discover", () => {
  const discovered = [
    { key: "acme/kit:fresh", name: "fresh", directory: "fresh", repoOwner: "acme", repoName: "kit" },
    { key: "acme/kit:mine", name: "mine", directory: "mine", repoOwner: "acme", repoName: "kit" },
    { key: "acme/kit:taken", name: "taken", directory: "taken", repoOwner: "acme", repoName: "kit" },
  ];

  it("shows the cached list without asking the back end, with each row's state", async () => {
    localStorage.setItem(DISCOVERY_CACHE_KEY, JSON.stringify({ fingerprint: repoFingerprint([repo]), result: { skills: discovered, failures: [{ owner: "acme", name: "old", error: '{"code":"DOWNLOAD_FAILED","context":{"status":"404"},"suggestion":"http404"}' }] } }));
    const bridge = renderPage([
      skill("acme/kit:mine", { claude: true }, { name: "mine", directory: "mine", repoOwner: "acme", repoName: "kit" }),
      skill("local:taken", {}, { name: "Taken Here", directory: "Taken" }),
    ]);
    fireEvent.click(await screen.findByRole("tab", { name: "Repositories" }));
    const fresh = await screen.findByTestId("discover-row-acme/kit:fresh");
    expect(within(fresh).getByRole("button", { name: "Install fresh" })).toBeTruthy();
    expect(within(screen.getByTestId("discover-row-acme/kit:mine")).getByText("Installed").getAttribute("title")).toBe("mine is installed in 1 app; view it under Installed");
    within(screen.getByTestId("discover-row-acme/kit:taken")).getByText("Folder name is used by Taken Here (Local)");
    // A failed repository is named with the HTTP reason in place of the code's text.
    screen.getByText("Couldn't read 1 repository: acme/old (Repository or branch not found (HTTP 404))");
    expect(bridge.named("discover_available_skills")).toHaveLength(0);
    // Refresh goes to the back end even with the repositories unchanged.
    bridge.answers.discover_available_skills = () => ({ skills: discovered.slice(0, 1), failures: [] });
    fireEvent.click(screen.getByRole("button", { name: "Refresh repos" }));
    await waitFor(() => expect(screen.queryByTestId("discover-row-acme/kit:mine")).toBeNull());
    expect(bridge.named("discover_available_skills").map((c) => c.args)).toEqual([{ forceRefresh: true }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("installs into three targets and marks the third, which failed", async () => {
    localStorage.setItem(INSTALL_TO_KEY, JSON.stringify(["claude", "codex", "gemini"]));
    localStorage.setItem(DISCOVERY_CACHE_KEY, JSON.stringify({ fingerprint: repoFingerprint([repo]), result: { skills: discovered.slice(0, 1), failures: [] } }));
    const installed: InstalledSkill[] = [];
    const bridge = renderPage(installed, {
      install_skill_unified: ({ skill: d, currentApp }) => {
        const s = skill(d.key, { [currentApp]: true }, { name: d.name, directory: d.directory, repoOwner: "acme", repoName: "kit" });
        installed.push(s);
        return s;
      },
      toggle_skill_app: ({ id, app, enabled }) => {
        if (app === "gemini") throw "Gemini's skills folder is read-only";
        installed.find((x) => x.id === id)!.apps[app] = enabled;
        return null;
      },
    });
    fireEvent.click(await screen.findByRole("tab", { name: "Repositories" }));
    fireEvent.click(await screen.findByRole("button", { name: "Install fresh" }));
    await screen.findByText("Couldn't enable in Gemini CLI; marked in the list");
    expect(bridge.named("install_skill_unified")[0].args).toMatchObject({ currentApp: "claude" });
    expect(bridge.named("toggle_skill_app").map((c) => c.args!.app)).toEqual(["codex", "gemini"]);
    await within(await screen.findByTestId("discover-row-acme/kit:fresh")).findByText("Installed");
    // Escape outside a text field goes back to Installed.
    fireEvent.keyDown(document.body, { key: "Escape" });
    await waitFor(() => expect(cell("fresh", "Gemini CLI").dataset.state).toBe("fail"));
    expect(screen.getByRole("tab", { name: "Installed 1" }).getAttribute("aria-selected")).toBe("true");
    expect(cell("fresh", "Codex").dataset.state).toBe("on");
    screen.getByText("Enabling in Gemini CLI failed: Gemini's skills folder is read-only");
  });
});

describe("Installed", () => {
  it("reports a selection already in the target state and toggles only the others, with Undo", async () => {
    const installed = [skill("a", { claude: true }), skill("b", { claude: true }), skill("c", {})];
    const bridge = renderPage(installed);
    await screen.findByTestId("skill-row-a");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select a" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Select b" }));
    const bar = screen.getByRole("toolbar");
    within(bar).getByText("2 selected");
    fireEvent.click(within(bar).getByRole("button", { name: "Enable in" }));
    fireEvent.click(within(bar).getByRole("menuitem", { name: "Claude Code" }));
    await screen.findByText("The 2 selected Skills are already enabled in Claude Code");
    expect(bridge.named("toggle_skill_app")).toHaveLength(0);

    fireEvent.click(screen.getByRole("checkbox", { name: "Select c" }));
    expect((screen.getByRole("checkbox", { name: "Select all shown" }) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(within(bar).getByRole("button", { name: "Turn off in" }));
    fireEvent.click(within(bar).getByRole("menuitem", { name: "Claude Code" }));
    await screen.findByText("Turned off 2 Skills in Claude Code");
    expect(bridge.named("toggle_skill_app").map((c) => c.args)).toEqual([
      { id: "a", app: "claude", enabled: false },
      { id: "b", app: "claude", enabled: false },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await screen.findByText("Undone");
    expect(bridge.named("toggle_skill_app").slice(2).map((c) => c.args!.enabled)).toEqual([true, true]);
  });

  it("filters by status and source, and the column menu shows only one tool's skills", async () => {
    renderPage([
      skill("a", { claude: true }, { repoOwner: "acme", repoName: "kit" }),
      skill("b", {}, { repoOwner: "acme", repoName: "kit" }),
      skill("c", { codex: true }),
    ]);
    await screen.findByTestId("skill-row-a");
    fireEvent.click(screen.getByRole("button", { name: "Filter" }));
    const menu = screen.getByRole("menu", { name: "Filter" });
    // Sources with their counts, "Local" last.
    expect(within(menu).getAllByRole("menuitemradio").slice(-2).map((b) => b.textContent)).toEqual(["acme/kit 2", "Local 1"]);
    fireEvent.click(within(menu).getByRole("menuitemradio", { name: "Not enabled anywhere" }));
    expect(screen.getByTestId("skills-counter").textContent).toBe("1 of 3");
    screen.getByTestId("skill-row-b");
    fireEvent.click(screen.getByRole("button", { name: "Codex" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Show only ones enabled in Codex" }));
    expect(screen.queryByTestId("skill-row-a")).toBeNull();
    screen.getByTestId("skill-row-c");
    fireEvent.click(screen.getByRole("button", { name: "Codex" }));
    screen.getByText("Applies only to the 1 filtered items");
    fireEvent.click(screen.getByRole("menuitem", { name: "Show all Skills" }));
    expect(screen.getByTestId("skills-counter").textContent).toBe("3 Skills");
  });

  it("answers a second update check within five minutes from the first and updates after confirming", async () => {
    const installed = [skill("a", { claude: true }, { repoOwner: "acme", repoName: "kit" }), skill("b", {})];
    const bridge = renderPage(installed, {
      check_skill_updates: () => ({ updates: [{ id: "a" }, { id: "gone" }], failures: [] }),
      get_tallowby_skills_dir: () => "/home/u/.config/qt/skills",
      update_skill: ({ id }) => ({ ...installed[0], id, description: "new" }),
    });
    await screen.findByTestId("skill-row-a");
    fireEvent.click(screen.getByRole("button", { name: "Check Updates" }));
    const dialog = await screen.findByRole("alertdialog");
    within(dialog).getByText("Update 1 Skills?");
    // The backup folder named is the application folder's, with home as "~".
    await within(dialog).findByText(/Local edits are kept only in the backup \(~\/\.config\/qt\/skill-backups\)/);
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.getByTestId("skills-last-checked").textContent).toBe("Last checked: Just now");
    fireEvent.click(screen.getByRole("button", { name: "Check Updates" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Update 1" }));
    await screen.findByText("Skill a updated to latest version");
    expect(bridge.named("check_skill_updates")).toHaveLength(1);
    expect(bridge.named("update_skill").map((c) => c.args)).toEqual([{ id: "a" }]);
    // The updated skill leaves the update list.
    fireEvent.click(screen.getByRole("checkbox", { name: "Select a" }));
    fireEvent.click(within(screen.getByRole("toolbar")).getByRole("button", { name: "Update" }));
    await screen.findByText("None of the selected Skills have updates");
  });
});

describe("Restore from backup", () => {
  it("restores into the first install target and switches the skill on in the others", async () => {
    localStorage.setItem(INSTALL_TO_KEY, JSON.stringify(["codex", "claude"]));
    const installed: InstalledSkill[] = [];
    const bridge = renderPage(installed, {
      get_skill_backups: () => [{ backupId: "b1", skill: { name: "Old", directory: "old" }, createdAt: 1_700_000_000, backupPath: "/home/u/.quillmark-tallowby/skill-backups/b1" }],
      restore_skill_backup: ({ currentApp }) => {
        const s = skill("local:old", { [currentApp]: true }, { name: "Old", directory: "old" });
        installed.push(s);
        return s;
      },
    });
    await screen.findByTestId("skills-empty");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Restore from backup" }));
    fireEvent.click(await screen.findByRole("button", { name: "Restore" }));
    await screen.findByText("Skill Old restored from backup");
    expect(bridge.named("restore_skill_backup")[0].args).toEqual({ backupId: "b1", currentApp: "codex" });
    expect(bridge.named("toggle_skill_app").map((c) => c.args)).toEqual([{ id: "local:old", app: "claude", enabled: true }]);
  });
});

describe("Folders moved aside", () => {
  const moved = (app: string, backupId: string) => ({ app, directory: "old", path: `/home/u/.${app}/skills/old`, backupId, backupPath: `/home/u/.quillmark-tallowby/skill-backups/${backupId}` });

  it("names what the restore and the toggles after it moved, and where the backups are", async () => {
    localStorage.setItem(INSTALL_TO_KEY, JSON.stringify(["codex", "claude"]));
    const installed: InstalledSkill[] = [];
    renderPage(installed, {
      get_skill_backups: () => [{ backupId: "b1", skill: { name: "Old", directory: "old" }, createdAt: 1_700_000_000, backupPath: "/home/u/.quillmark-tallowby/skill-backups/b1" }],
      restore_skill_backup: ({ currentApp }) => {
        const s = skill("local:old", { [currentApp]: true }, { name: "Old", directory: "old" });
        installed.push(s);
        return { ...s, movedAside: [moved("codex", "b2")] };
      },
      toggle_skill_app: () => ({ movedAside: [moved("claude", "b3")] }),
    });
    await screen.findByTestId("skills-empty");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Restore from backup" }));
    fireEvent.click(await screen.findByRole("button", { name: "Restore" }));
    await screen.findByText("Skill Old restored from backup");
    await waitFor(() => expect(screen.getAllByTestId("moved-aside")).toHaveLength(2));
    expect(screen.getAllByTestId("moved-aside").map((n) => n.textContent).sort()).toEqual([
      "/home/u/.claude/skills/old (Claude Code) moved to /home/u/.quillmark-tallowby/skill-backups/b3Nothing was deleted: bring it back with “Restore from backup”.",
      "/home/u/.codex/skills/old (Codex) moved to /home/u/.quillmark-tallowby/skill-backups/b2Nothing was deleted: bring it back with “Restore from backup”.",
    ]);
    expect(screen.getAllByText("Your own files were moved into the Skill backups")).toHaveLength(2);
  });

  it("names what the re-sync moved in each tool", async () => {
    renderPage([skill("a", { claude: true })], {
      resync_skills_to_apps: () => [
        { app: "claude", ok: true, error: null, failedSkills: [], movedAside: [moved("claude", "b4")] },
        { app: "codex", ok: true, error: null, failedSkills: [] },
      ],
    });
    await screen.findByTestId("skill-row-a");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Storage and sync" }));
    const sheet = await screen.findByRole("dialog", { name: "Storage and sync" });
    fireEvent.click(within(sheet).getByRole("button", { name: "Resync now" }));
    await screen.findByText("/home/u/.claude/skills/old (Claude Code) moved to /home/u/.quillmark-tallowby/skill-backups/b4");
    await screen.findByText("Resynced Skills to every app using the current method");
  });
});

describe("Manage repositories", () => {
  it("saves a token for the site of a typed address and shows back-end errors inline", async () => {
    let hosts: string[] = [];
    const bridge = renderPage([], {
      get_skill_repo_tokens: () => ({ hosts, secureStorage: true }),
      set_skill_repo_token: ({ host, token }) => {
        if (token === "bad token") throw JSON.stringify({ code: "INVALID_REPO_TOKEN", context: { limit: "1024" }, suggestion: null });
        hosts = [host];
        return host;
      },
    });
    await screen.findByTestId("skills-empty");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Manage repositories" }));
    const tokens = await screen.findByRole("region", { name: "Access tokens" });
    fireEvent.change(within(tokens).getByLabelText("Site"), { target: { value: "https://GitLab.Example.com/group/repo" } });
    fireEvent.click(within(tokens).getByRole("button", { name: "Save token" }));
    within(tokens).getByText("Enter both a site and a token");
    fireEvent.change(within(tokens).getByLabelText("Token"), { target: { value: "bad token" } });
    fireEvent.click(within(tokens).getByRole("button", { name: "Save token" }));
    await within(tokens).findByText("The token must be 1 to 1024 bytes of printable characters");
    fireEvent.change(within(tokens).getByLabelText("Token"), { target: { value: "glpat-1" } });
    fireEvent.click(within(tokens).getByRole("button", { name: "Save token" }));
    await within(tokens).findByTestId("skill-token-gitlab.example.com");
    expect(bridge.named("set_skill_repo_token").at(-1)!.args).toEqual({ host: "gitlab.example.com", token: "glpat-1" });
    // The token never reaches the page again.
    expect(document.body.textContent).not.toContain("glpat-1");
  });

  it("counts the installed skills detected per repository", async () => {
    renderPage([
      skill("x", {}, { repoOwner: "acme", repoName: "kit", repoBranch: "main" }),
      skill("y", {}, { repoOwner: "acme", repoName: "kit", repoBranch: "dev" }),
      skill("z", {}, { repoOwner: "other", repoName: "kit", repoBranch: "main" }),
    ], { get_skill_repo_tokens: () => ({ hosts: [], secureStorage: false }) });
    await screen.findByTestId("skill-row-x");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Manage repositories" }));
    within(await screen.findByTestId("skill-repo-acme/kit")).getByText("1 skill detected");
  });
});

describe("Storage and sync", () => {
  it("moves the skills, then saves the location; a resync lists what failed", async () => {
    const settings = { language: "en", skillStorageLocation: "tallowby", skillSyncMethod: "auto" };
    const bridge = renderPage([skill("a", { claude: true })], {
      get_settings: () => settings,
      save_settings: ({ settings: s }) => Object.assign(settings, s),
      migrate_skill_storage: () => ({ migratedCount: 1, skippedCount: 0, errors: [] }),
      resync_skills_to_apps: () => [
        { app: "claude", ok: true, error: null, failedSkills: [] },
        { app: "codex", ok: true, error: null, failedSkills: [{ directory: "a", error: "exists" }] },
      ],
    });
    await screen.findByTestId("skill-row-a");
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Storage and sync" }));
    const sheet = await screen.findByRole("dialog", { name: "Storage and sync" });
    fireEvent.click(within(sheet).getByLabelText(/Shared folder/));
    within(sheet).getByText("Switching moves 1 Skill to the new location.");
    fireEvent.click(within(sheet).getByRole("button", { name: "Move and switch" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Move and switch" }));
    await screen.findByText("Moved 1 Skill to ~/.agents/skills");
    await waitFor(() => expect(bridge.named("save_settings").at(-1)?.args).toMatchObject({ settings: { skillStorageLocation: "unified", skillSyncMethod: "auto" } }));
    expect(bridge.named("migrate_skill_storage")[0].args).toEqual({ target: "unified" });
    fireEvent.click(within(sheet).getByRole("button", { name: "Resync now" }));
    await screen.findByText("1 app didn't fully sync: Codex");
    screen.getByText("Codex · a: exists");
  });
});
