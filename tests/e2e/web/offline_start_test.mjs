// An offline first start with a pending import link, in Debian's Chromium against the real
// program: the update check and the model-price sync fail (every outside address is a closed
// loopback port) and say so in toasts, while the link's confirmation dialog waits for an answer.
// The dialog stands above the toasts, no toast covers its buttons, the toasts speak the
// window's language, and the update-check notice comes once per start.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { join } from "node:path";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, poll, startProgram } from "./harness.mjs";

const dirs = makeRoot("tallowby-offline-start-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);
const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/u;

const link = "quillmark-tallowby://v1/import?resource=provider&app=claude&name=Offline+Link" +
  `&endpoint=${encodeURIComponent("https://api.offline-link.test/v1")}&apiKey=sk-offline-1234567890`;
const running = await startProgram(dirs, [link]);
const context = await launchBrowser(join(dirs.root, "profile"));
// This test wants the background tasks' failure notices that the harness mutes.
await context.addInitScript(() => {
  for (const task of ["updateCheck", "modelsDevSync"]) localStorage.removeItem(`tallowby:backgroundTaskNotice:muted:${task}`);
  localStorage.setItem("language", "en");
});

// The element at the centre of `locator` is the locator's element or inside it.
const reachable = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top === el || el.contains(top);
  });

try {
  const { bridge } = running;
  const settings = await call(bridge, "get_settings", {});
  await call(bridge, "save_settings", { settings: { ...settings, language: "en" } });
  const page = await context.newPage();
  await page.goto(await pageUrl(bridge), { waitUntil: "load" });
  const dialog = page.getByTestId("deeplink-dialog");

  await checks.check("the link's dialog stands above the failure toasts and its buttons are reachable", async (ctx) => {
    ctx.page = page;
    await dialog.waitFor();
    const toasts = page.locator("[data-sonner-toast]");
    // Both background tasks fail offline; their notices arrive while the dialog is open.
    await poll("the update-check failure toast", async () => (await toasts.filter({ hasText: "Update check failed" }).count()) > 0, 60_000);
    const z = await page.evaluate(() => {
      const toaster = document.querySelector("[data-sonner-toaster]");
      const content = document.querySelector("[data-testid=deeplink-dialog]");
      const overlay = content?.previousElementSibling;
      const zOf = (el) => (el ? Number(getComputedStyle(el).zIndex) || 0 : 0);
      return { toaster: zOf(toaster), dialog: zOf(content), overlay: zOf(overlay) };
    });
    assert.ok(z.toaster < z.dialog && z.toaster < z.overlay, `toaster z-index ${z.toaster}, dialog ${z.dialog}, overlay ${z.overlay}`);
    for (const name of ["Cancel", "Import"]) {
      const button = dialog.getByRole("button", { name, exact: true });
      assert.ok(await reachable(button), `the dialog's ${name} button is covered`);
    }
  });

  await checks.check("the failure toasts speak English and the update check's comes once", async (ctx) => {
    ctx.page = page;
    const texts = await page.locator("[data-sonner-toast]").allInnerTexts();
    const chinese = texts.filter((t) => CJK.test(t));
    assert.deepEqual(chinese, [], "toasts with CJK text in the English window");
    assert.equal(texts.filter((t) => t.includes("Update check failed")).length, 1, `toasts: ${JSON.stringify(texts)}`);
  });

  await checks.check("Cancel answers the dialog although toasts are shown", async (ctx) => {
    ctx.page = page;
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click({ timeout: 5_000 });
    await dialog.waitFor({ state: "detached" });
    assert.equal(await call(bridge, "peek_pending_deeplink", {}), null);
    assert.deepEqual(Object.values(await call(bridge, "get_providers", { app: "claude" })).filter((p) => p.name === "Offline Link"), []);
  });
} finally {
  await finish({ context, running, checks, dirs });
}
