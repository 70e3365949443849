// The Skills view in Debian's Chromium against the real program: a skill installed from a local
// ZIP appears in Claude Code's skills folder and in the list; uninstalling it from the view
// leaves a backup; a ZIP entry that climbs out of its folder is never written.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";
import { writeZip } from "./zip_fixture.mjs";

const dirs = makeRoot("tallowby-skills-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
mkdirSync(join(dirs.home, ".claude"), { recursive: true });

const skillMd = "---\nname: Greeter\ndescription: Says hello\n---\n\nSay hello.\n";
const goodZip = join(dirs.root, "greeter.zip");
writeZip(goodZip, [["greeter/SKILL.md", skillMd]]);
const evilZip = join(dirs.root, "evil.zip");
writeZip(evilZip, [["sneaky/SKILL.md", skillMd], ["sneaky/../../../escaped.txt", "outside"]]);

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
    await row.getByRole("button", { name: "Uninstall" }).click();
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
  });
} finally {
  await finish({ context, running, checks, dirs });
}
