// A database that is damaged while the program runs, in Debian's Chromium against the real
// program: a provider page already open when the damage is found drops its cards for the
// damaged state, and the damage notice leaves the page's error and buttons in view; a page
// opened afterwards says its list could not be read, with the error and the way to the backups,
// offers nothing that would write into the damaged file and does not keep asking; the restore
// from Settings → Data promises no safety backup, then says that the damaged file was set aside,
// and where, the damage notice goes, and the list is back.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, openSync, readdirSync, writeSync } from "node:fs";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, poll, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-damaged-db-");
const checks = checker(process.env.TALLOWBY_SHOT_DIR ?? join(dirs.root, "shots"));
const appDir = join(dirs.home, ".quillmark-tallowby");
const dbFile = join(appDir, "tallowby.db");

// Overwrites the root page of the providers table in the file the program holds open, then
// makes one change through another connection, so the program drops its cached pages and reads
// the damaged one.
function damageProvidersTable() {
  const sql = (text) => execFileSync("sqlite3", [dbFile, text]).toString().trim();
  sql("PRAGMA wal_checkpoint(TRUNCATE);");
  const pageSize = Number(sql("PRAGMA page_size;"));
  const root = Number(sql("SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = 'providers';"));
  assert.ok(pageSize > 0 && root > 1, `page size ${pageSize}, root ${root}`);
  const fd = openSync(dbFile, "r+");
  writeSync(fd, Buffer.alloc(pageSize, 0xa5), 0, pageSize, (root - 1) * pageSize);
  closeSync(fd);
  sql("CREATE TABLE damage_probe(a); DROP TABLE damage_probe;");
}

const running = await startProgram(dirs);
await call(running.bridge, "add_provider", {
  app: "claude",
  provider: { id: "kept", name: "Kept Card", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://kept.example.com", ANTHROPIC_AUTH_TOKEN: "sk-kept-123456" } } },
  addToLive: false,
});
const backup = await call(running.bridge, "create_db_backup", {});
assert.ok(typeof backup === "string" && backup.endsWith(".db"), backup);
const backupsBefore = readdirSync(join(appDir, "backups")).filter((n) => n.endsWith(".db")).sort();
const context = await launchBrowser(join(dirs.root, "profile"));
const notice = (page) => page.locator("[data-sonner-toast]", { hasText: "The database file is damaged" });

const asked = [];
async function openProviders(ctx, { counted = true } = {}) {
  const page = (ctx.page = await context.newPage());
  await page.addInitScript(() => {
    localStorage.setItem("tallowby-last-app", "claude");
    localStorage.setItem("tallowby-last-view", "providers");
  });
  page.on("request", (r) => {
    if (counted && r.url().includes("/ipc/invoke/get_providers")) asked.push(Date.now());
  });
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  return page;
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

await checks.check("an open page shows the damaged state once the damage is found, the notice beside it", async (ctx) => {
  const page = await openProviders(ctx, { counted: false });
  await page.getByText("Kept Card").first().waitFor();
  damageProvidersTable();
  // Another caller of the bridge meets the damage; the open page is told by the event.
  await assert.rejects(call(running.bridge, "get_providers", { app: "claude" }), /malformed/);
  const failed = page.getByTestId("providers-read-failed");
  await failed.waitFor();
  assert.equal(await page.getByText("Kept Card").count(), 0, "the cards read before the damage stay");
  assert.equal(await page.getByRole("button", { name: "Switch" }).count(), 0);
  assert.ok(await page.locator('[data-tour="add"]').isDisabled(), "Add Provider stays enabled over the damaged list");

  // The notice covers neither the page's error nor its buttons.
  await notice(page).waitFor();
  const box = await notice(page).boundingBox();
  for (const [what, part] of [
    ["the error", failed.getByTestId("list-read-error")],
    ["Open backups", failed.getByRole("button", { name: "Open backups" })],
    ["Try again", failed.getByRole("button", { name: "Try again" })],
  ]) {
    const other = await part.boundingBox();
    assert.ok(box && other && !overlaps(box, other), `the damage notice ${JSON.stringify(box)} covers ${what} ${JSON.stringify(other)}`);
  }
  await page.close();
});

await checks.check("a list the damaged database cannot give shows the failure, not an empty catalogue", async (ctx) => {
  const page = await openProviders(ctx);
  const failed = page.getByTestId("providers-read-failed");
  await failed.waitFor();
  assert.match(await failed.getByTestId("list-read-error").innerText(), /malformed/);
  await failed.getByText("Nothing was changed. If the database is damaged, restore a backup in Settings → Data.").waitFor();
  assert.equal(await page.getByTestId("empty-state").count(), 0, "the empty state invites writing into the damaged file");
  assert.equal(await page.getByRole("button", { name: "Import Current Config" }).count(), 0);
  assert.ok(await page.locator('[data-tour="add"]').isDisabled(), "Add Provider stays enabled over an unread list");

  // The list is asked for once and retried once; the other tools' lists are not fetched ahead.
  const shownAt = Date.now();
  await new Promise((r) => setTimeout(r, 3000));
  assert.ok(asked.length <= 3, `get_providers asked ${asked.length} times`);
  const settled = asked.length;
  assert.ok(asked.every((t) => t < shownAt + 1500), "asked again while nobody acted");

  // Asking again is the user's choice.
  await failed.getByRole("button", { name: "Try again" }).click();
  await poll("the asked-again read", () => asked.length > settled);
  await failed.waitFor();
});

await checks.check("a restore over the damaged file says it was set aside, and where", async (ctx) => {
  const page = ctx.page ?? (await openProviders(ctx));
  await page.getByTestId("providers-read-failed").getByRole("button", { name: "Open backups" }).click();
  const row = page.locator(`[data-testid="db-backup"][data-filename="${backup}"]`);
  await row.getByRole("button", { name: "Restore" }).click();
  const ask = page.getByRole("alertdialog");
  await ask.getByText("The damaged file cannot be backed up, so it is set aside next to the database instead.", { exact: false }).waitFor();
  assert.equal(await ask.getByText("A safety backup will be created first", { exact: false }).count(), 0);
  await ask.getByRole("button", { name: "Restore" }).click();
  const done = page.locator("[data-sonner-toast]", { hasText: "The damaged database could not be backed up, so it was set aside instead" });
  await done.waitFor({ timeout: 30_000 });
  assert.equal(await page.locator("[data-sonner-toast]", { hasText: "Safety backup created" }).count(), 0);
  const text = await done.innerText();
  const m = /Damaged file kept at: (\S+)/.exec(text);
  assert.ok(m, text);
  assert.ok(m[1].startsWith(join(appDir, "tallowby.db.corrupt-")), m[1]);
  assert.ok(existsSync(m[1]), `${m[1]} is missing`);
  // No safety backup was listed for the damaged data.
  const listed = readdirSync(join(appDir, "backups")).filter((n) => n.endsWith(".db")).sort();
  assert.deepEqual(listed, backupsBefore);
  // The damage is over: its notice goes with the restore.
  await notice(page).waitFor({ state: "detached" });

  // The list is back.
  await page.getByRole("button", { name: "Back" }).first().click();
  await page.getByText("Kept Card").first().waitFor();
  assert.equal(await page.getByTestId("providers-read-failed").count(), 0);
});

await finish({ context, running, checks, dirs });
