// The Prompts view in Debian's Chromium against the real program: enabling a prompt for Claude
// Code rewrites ~/.claude/CLAUDE.md, and Undo of the next enable brings the previous one back;
// a prompt's text is copied from its row; Pi's APPEND_SYSTEM.md is created from the view, and
// deleting it is undone. A saved or closed editor lets the user leave without asking; a changed
// one asks first.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-prompts-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
mkdirSync(join(dirs.home, ".claude"), { recursive: true });

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const claudeMd = () => readFileSync(join(dirs.home, ".claude", "CLAUDE.md"), "utf8");
const until = async (fn, what) => {
  for (let i = 0; i < 100; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(what);
};

try {
  const { bridge } = running;
  const prompt = (id, name, content) => ({ id, name, content, enabled: false, createdAt: 1, updatedAt: 1 });
  await call(bridge, "upsert_prompt", { app: "claude", id: "p-rules", prompt: prompt("p-rules", "Rules", "# Rules\nBe terse.") });
  await call(bridge, "upsert_prompt", { app: "claude", id: "p-style", prompt: prompt("p-style", "Style", "# Style\nUse tabs.") });

  await checks.check("enabling rewrites CLAUDE.md and Undo restores the previous prompt", async (ctx) => {
    const page = (ctx.page = await context.newPage());
    await page.addInitScript(() => {
      localStorage.setItem("tallowby-last-app", "claude");
      localStorage.setItem("tallowby-last-view", "prompts");
    });
    await page.goto(await pageUrl(bridge), { waitUntil: "load" });
    await page.getByTestId("prompts-page").waitFor();
    await page.getByRole("button", { name: "Enable Rules" }).click();
    await page.locator("[data-sonner-toast]", { hasText: 'Enabled "Rules"' }).waitFor();
    assert.match(claudeMd(), /Be terse\./);

    await page.getByRole("button", { name: "Enable Style" }).click();
    const toast = page.locator("[data-sonner-toast]", { hasText: 'Enabled "Style"' });
    await toast.waitFor();
    assert.match(claudeMd(), /Use tabs\./);
    await toast.getByRole("button", { name: "Undo" }).click();
    await page.locator("[data-sonner-toast]", { hasText: 'Restored "Rules"' }).waitFor();
    await until(() => /Be terse\./.test(claudeMd()), "CLAUDE.md went back to Rules");
    await page.getByRole("button", { name: "Disable Rules" }).waitFor();
    await page.close();
  });

  await checks.check("a prompt's text is copied from its row, and the editor says what the text is for", async (ctx) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    const page = (ctx.page = await context.newPage());
    await page.addInitScript(() => {
      localStorage.setItem("tallowby-last-app", "claude");
      localStorage.setItem("tallowby-last-view", "prompts");
    });
    await page.goto(await pageUrl(bridge), { waitUntil: "load" });
    await page.getByTestId("prompt-row-p-style").getByRole("button", { name: "Copy text" }).click();
    await page.locator("[data-sonner-toast]", { hasText: 'Copied the text of "Style"' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "# Style\nUse tabs.");
    await page.getByTestId("prompts-page").locator('[title^="How prompts take effect: Each app has one enabled prompt"]').waitFor();
    await page.getByRole("button", { name: "Add Prompt" }).first().click();
    const text = page.getByTestId("prompt-editor").locator("textarea");
    assert.match(await text.getAttribute("placeholder"), /^# CLAUDE\.md\n\nStanding instructions for Claude Code, in Markdown/);
    await page.close();
  });

  await checks.check("Pi's APPEND_SYSTEM.md is created from the view and its deletion undone", async (ctx) => {
    const page = (ctx.page = await context.newPage());
    await page.addInitScript(() => {
      localStorage.setItem("tallowby-last-app", "pi");
      localStorage.setItem("tallowby-last-view", "prompts");
    });
    await page.goto(await pageUrl(bridge), { waitUntil: "load" });
    await page.getByTestId("prompts-page").waitFor();
    await page.getByRole("tab", { name: "System prompt" }).click();
    const row = page.getByTestId("pi-file-system_append");
    await row.getByText("Not configured").waitFor();
    await row.getByRole("button", { name: "Create APPEND_SYSTEM.md" }).click();
    await page.getByRole("textbox", { name: "APPEND_SYSTEM.md" }).fill("Answer in English.");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-sonner-toast]", { hasText: "APPEND_SYSTEM.md saved" }).waitFor();
    const file = join(dirs.home, ".pi", "agent", "APPEND_SYSTEM.md");
    assert.equal(readFileSync(file, "utf8"), "Answer in English.");
    await row.getByText("Configured · 18 B").waitFor();

    await row.getByRole("button", { name: "Edit APPEND_SYSTEM.md" }).click();
    await page.getByRole("button", { name: "Delete file" }).click();
    const toast = page.locator("[data-sonner-toast]", { hasText: "Deleted APPEND_SYSTEM.md" });
    await toast.waitFor();
    assert.equal(existsSync(file), false);
    await toast.getByRole("button", { name: "Undo" }).click();
    await page.locator("[data-sonner-toast]", { hasText: "Wrote ~/.pi/agent/APPEND_SYSTEM.md back" }).waitFor();
    assert.equal(readFileSync(file, "utf8"), "Answer in English.");
    await page.close();
  });

  // Leaves through the sidebar; true when the unsaved-changes question came up (and was kept).
  const leaveAsks = async (page) => {
    await page.getByTestId("sidebar-apps").getByText("Claude Code", { exact: true }).click();
    const ask = page.getByRole("alertdialog").filter({ hasText: "Unsaved changes" });
    const providers = page.locator('[data-tour="add"]');
    await Promise.race([ask.waitFor(), providers.waitFor()]);
    if ((await ask.count()) === 0) return false;
    await ask.getByRole("button", { name: "Keep editing" }).click();
    return true;
  };
  const openPrompts = async (page, app) => {
    await page.evaluate((a) => {
      localStorage.setItem("tallowby-last-app", a);
      localStorage.setItem("tallowby-last-view", "prompts");
    }, app);
    await page.goto(await pageUrl(bridge), { waitUntil: "load" });
    await page.getByTestId("prompts-page").waitFor();
  };

  await checks.check("a saved or closed editor leaves without asking; a changed one asks", async (ctx) => {
    const page = (ctx.page = await context.newPage());
    await page.goto(await pageUrl(bridge), { waitUntil: "load" });
    await openPrompts(page, "claude");
    await page.getByRole("button", { name: "Add Prompt" }).first().click();
    const editor = page.getByTestId("prompt-editor");
    await editor.getByPlaceholder("e.g. Team coding rules").fill("Saved one");
    await editor.locator("textarea").fill("Keep it short.");
    await editor.getByRole("button", { name: "Add", exact: true }).click();
    await page.locator("[data-sonner-toast]", { hasText: 'Added "Saved one"' }).waitFor();
    assert.equal(await leaveAsks(page), false, "a saved prompt still counted as unsaved");

    await openPrompts(page, "claude");
    await page.getByRole("button", { name: "Add Prompt" }).first().click();
    await editor.getByPlaceholder("e.g. Team coding rules").fill("Changed");
    assert.equal(await leaveAsks(page), true, "a changed editor let the user leave without asking");
    await editor.waitFor();
    await editor.getByRole("button", { name: "Back" }).click();
    assert.equal(await leaveAsks(page), false, "a closed editor still counted as unsaved");

    // Pi's template and system-file editors.
    await openPrompts(page, "pi");
    await page.getByRole("tab", { name: "Templates" }).click();
    await page.getByRole("button", { name: "New template" }).first().click();
    const template = page.getByTestId("pi-template-editor");
    await template.getByPlaceholder("One word, e.g. review").fill("review");
    await template.locator("textarea").fill("Review $1.");
    await template.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-sonner-toast]", { hasText: "Created /review" }).waitFor();
    assert.equal(await leaveAsks(page), false, "a saved template still counted as unsaved");

    await openPrompts(page, "pi");
    await page.getByRole("tab", { name: "System prompt" }).click();
    await page.getByTestId("pi-file-system_append").getByRole("button", { name: "Edit APPEND_SYSTEM.md" }).click();
    await page.getByRole("textbox", { name: "APPEND_SYSTEM.md" }).fill("Answer in German.");
    assert.equal(await leaveAsks(page), true, "a changed system file let the user leave without asking");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("[data-sonner-toast]", { hasText: "APPEND_SYSTEM.md saved" }).waitFor();
    assert.equal(await leaveAsks(page), false, "a saved system file still counted as unsaved");
    await page.close();
  });
} finally {
  await finish({ context, running, checks, dirs });
}
