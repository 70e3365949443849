// The Skills view in Debian's Chromium against the real program: a skill installed from a local
// ZIP appears in Claude Code's skills folder and in the list; uninstalling it from the view
// leaves a backup; a ZIP entry that climbs out of its folder is never written; the selection
// bar switches skills on in Codex and Undo takes them back out; an access token is listed by
// its site only; a resync reaches every tool; the master copies move to the shared folder; the
// Repositories tab lists a repository's skills from a loopback stand-in for the repository site
// and installs one from there.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram, writeEndpoints } from "./harness.mjs";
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

// The repository site: acme/kit on branch main, answered the way the site answers archive
// downloads (a ZIP whose top folder is "<name>-<ref>/"). Everything else is not found, so the
// seeded repositories and the branch-head probe fail the way a missing repository does.
const repoZip = join(dirs.root, "kit-main.zip");
writeZip(repoZip, [
  ["kit-main/README.md", "A kit of skills.\n"],
  ["kit-main/skills/planner/SKILL.md", "---\nname: Planner\ndescription: Plans the work\n---\n\nMake a plan.\n"],
]);
const repoHits = [];
const repoSite = createServer((req, res) => {
  repoHits.push(req.url);
  if (/^\/acme\/kit\/archive\/.*\.zip$/.test(req.url.split("?")[0])) {
    res.writeHead(200, { "Content-Type": "application/zip" }).end(readFileSync(repoZip));
  } else res.writeHead(404, { "Content-Type": "application/json" }).end('{"message":"Not Found"}');
});
await new Promise((r) => repoSite.listen(0, "127.0.0.1", r));
const repoOrigin = `http://127.0.0.1:${repoSite.address().port}`;
writeEndpoints(dirs.home, { github_web: repoOrigin, github_api: repoOrigin, skills_directory: repoOrigin });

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

  await checks.check("the Repositories tab lists a repository's skills and one installs from there", async (ctx) => {
    for (const r of await call(bridge, "get_skill_repos", {})) await call(bridge, "remove_skill_repo", { owner: r.owner, name: r.name });
    await call(bridge, "add_skill_repo", { repo: { owner: "acme", name: "kit", branch: "main", enabled: true } });
    const page = (ctx.page = await openSkills());
    await page.getByRole("tab", { name: "Repositories" }).click();
    const row = page.getByTestId("discover-row-acme/kit:skills/planner");
    await row.getByText("Plans the work").waitFor();
    await row.getByRole("button", { name: "Install Planner" }).click();
    await row.getByText("Installed", { exact: true }).waitFor();
    await toast(page, "Installed Planner and enabled it in");
    assert.ok(existsSync(join(dirs.home, ".claude", "skills", "planner", "SKILL.md")));
    const installed = await call(bridge, "get_installed_skills", {});
    assert.deepEqual(installed.filter((x) => x.directory === "planner").map((x) => [x.repoOwner, x.repoName]), [["acme", "kit"]]);
    assert.ok(repoHits.some((u) => u.startsWith("/acme/kit/archive/")), repoHits.join(", "));
    await page.close();
  });
} finally {
  repoSite.close();
  await finish({ context, running, checks, dirs });
}
