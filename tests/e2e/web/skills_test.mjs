// The Skills view in Debian's Chromium against the real program: a skill installed from a local
// ZIP appears in Claude Code's skills folder and in the list; uninstalling it from the view
// leaves a backup; a ZIP entry that climbs out of its folder is never written; the selection
// bar switches skills on in Codex and Undo takes them back out; an access token is listed by
// its site only; a resync reaches every tool; the master copies move to the shared folder.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";
import { writeZip } from "./zip_fixture.mjs";

const dirs = makeRoot("tallowby-skills-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
mkdirSync(join(dirs.home, ".claude"), { recursive: true });
mkdirSync(join(dirs.home, ".codex"), { recursive: true });

const skillMd = "---\nname: Greeter\ndescription: Says hello\n---\n\nSay hello.\n";
const goodZip = join(dirs.root, "greeter.zip");
writeZip(goodZip, [["greeter/SKILL.md", skillMd]]);
const evilZip = join(dirs.root, "evil.zip");
writeZip(evilZip, [["sneaky/SKILL.md", skillMd], ["sneaky/../../../escaped.txt", "outside"]]);
const pairZip = join(dirs.root, "pair.zip");
writeZip(pairZip, [
  ["alpha/SKILL.md", "---\nname: Alpha\ndescription: First\n---\n"],
  ["beta/SKILL.md", "---\nname: Beta\ndescription: Second\n---\n"],
]);

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

async function openSkills() {
  const page = await context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", "skills");
  });
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.getByTestId("skills-page").waitFor();
  return page;
}
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();
const listing = (dir) => (existsSync(dir) ? readdirSync(dir, { recursive: true }) : []);
async function until(what, ok) {
  for (let i = 0; i < 200; i++) {
    if (await ok()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

try {
  const { bridge } = running;

  await checks.check("a ZIP skill lands in Claude's folder and uninstalling it leaves a backup", async (ctx) => {
    const res = await call(bridge, "install_skills_from_zip", { filePath: goodZip, currentApp: "claude" });
    assert.equal(res.installed.length, 1);
    assert.ok(existsSync(join(dirs.home, ".claude", "skills", "greeter", "SKILL.md")));
    const page = (ctx.page = await openSkills());
    const row = page.getByTestId("skill-row-greeter");
    await row.waitFor();
    await page.locator('[role=switch][aria-label="Greeter · Claude Code"][data-state="on"]').waitFor();
    await row.getByRole("button", { name: "Actions for Greeter" }).click();
    await row.getByRole("menuitem", { name: "Uninstall" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Uninstall" }).click();
    await toast(page, "Skill Greeter uninstalled");
    assert.ok(!existsSync(join(dirs.home, ".claude", "skills", "greeter")));
    const backups = await call(bridge, "get_skill_backups", {});
    assert.equal(backups.length, 1);
    assert.ok(existsSync(backups[0].backupPath), backups[0].backupPath);
    await page.getByTestId("skills-empty").waitFor();
    await page.close();
  });

  await checks.check("a ZIP entry with a path outside its folder is never written", async () => {
    // The archive reader drops entries that climb out of the skill folder; what stays inside
    // is installed.
    await call(bridge, "install_skills_from_zip", { filePath: evilZip, currentApp: "claude" });
    for (const dir of [dirs.home, dirs.root, join(dirs.home, ".claude"), join(dirs.home, ".claude", "skills"), join(dirs.home, ".quillmark-tallowby")])
      assert.ok(!existsSync(join(dir, "escaped.txt")), dir);
    assert.deepEqual(listing(join(dirs.home, ".claude", "skills", "sneaky")), ["SKILL.md"]);
    await call(bridge, "uninstall_skill_unified", { id: "local:sneaky" });
  });

  await checks.check("the selection bar enables two skills in Codex and Undo turns them off", async (ctx) => {
    const res = await call(bridge, "install_skills_from_zip", { filePath: pairZip, currentApp: "claude" });
    assert.equal(res.installed.length, 2);
    const page = (ctx.page = await openSkills());
    await page.getByTestId("skill-row-alpha").waitFor();
    await page.getByRole("checkbox", { name: "Select all shown" }).check();
    const bar = page.getByRole("toolbar");
    await bar.getByText("2 selected").waitFor();
    await bar.getByRole("button", { name: "Enable in" }).click();
    await bar.getByRole("menuitem", { name: "Codex" }).click();
    await toast(page, "Enabled 2 Skills in Codex");
    for (const d of ["alpha", "beta"]) assert.ok(existsSync(join(dirs.home, ".codex", "skills", d, "SKILL.md")), d);
    await page.locator('[role=switch][aria-label="Beta · Codex"][data-state="on"]').waitFor();
    await page.locator("[data-sonner-toast]", { hasText: "Enabled 2 Skills in Codex" }).getByRole("button", { name: "Undo" }).click();
    await toast(page, "Undone");
    await until("Codex's copies to go", () => !existsSync(join(dirs.home, ".codex", "skills", "alpha")) && !existsSync(join(dirs.home, ".codex", "skills", "beta")));
    await page.locator('[role=switch][aria-label="Alpha · Codex"][data-state="off"]').waitFor();
    assert.ok(existsSync(join(dirs.home, ".claude", "skills", "alpha", "SKILL.md")));
    await page.close();
  });

  await checks.check("a token is saved for the typed site and listed without its value", async (ctx) => {
    const page = (ctx.page = await openSkills());
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Manage repositories" }).click();
    const tokens = page.getByRole("region", { name: "Access tokens" });
    await tokens.getByLabel("Site").fill("https://GitLab.Example.com/group/repo");
    await tokens.getByLabel("Token").fill("glpat-e2e-secret-4711");
    await tokens.getByRole("button", { name: "Save token" }).click();
    await tokens.getByTestId("skill-token-gitlab.example.com").waitFor();
    assert.ok(!(await page.content()).includes("glpat-e2e-secret-4711"));
    assert.deepEqual((await call(bridge, "get_skill_repo_tokens", {})).hosts, ["gitlab.example.com"]);
    await tokens.getByRole("button", { name: "Remove the token for gitlab.example.com" }).click();
    await toast(page, "Token removed for gitlab.example.com");
    assert.deepEqual((await call(bridge, "get_skill_repo_tokens", {})).hosts, []);
    await page.close();
  });

  await checks.check("Resync now reaches every tool", async (ctx) => {
    rmSync(join(dirs.home, ".claude", "skills", "alpha"), { recursive: true, force: true });
    const page = (ctx.page = await openSkills());
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Resync now" }).click();
    await toast(page, "Resynced Skills to every app using the current method");
    assert.ok(existsSync(join(dirs.home, ".claude", "skills", "alpha", "SKILL.md")));
    await page.close();
  });

  await checks.check("Move and switch puts the master copies in the shared folder and saves the choice", async (ctx) => {
    const page = (ctx.page = await openSkills());
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Storage and sync" }).click();
    const sheet = page.getByRole("dialog", { name: "Storage and sync" });
    await sheet.getByLabel(/Shared folder/).check();
    await sheet.getByText("Switching moves 2 Skills to the new location.").waitFor();
    await sheet.getByRole("button", { name: "Move and switch" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Move and switch" }).click();
    await toast(page, "Moved 2 Skills to ~/.agents/skills");
    for (const d of ["alpha", "beta"]) assert.ok(existsSync(join(dirs.home, ".agents", "skills", d, "SKILL.md")), d);
    await until("the saved location", async () => (await call(bridge, "get_settings", {})).skillStorageLocation === "unified");
    assert.ok(existsSync(join(dirs.home, ".claude", "skills", "alpha", "SKILL.md")));
    await page.close();
  });
} finally {
  await finish({ context, running, checks, dirs });
}
