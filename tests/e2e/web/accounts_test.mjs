// The sign-in centre in Debian's Chromium against the real program: a GitHub sign-in through a
// loopback device-flow mock (the program's service endpoints point at it) shows the code, opens
// the verification page through a fake xdg-open, and ends with the account listed.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram, writeEndpoints } from "./harness.mjs";

const dirs = makeRoot("tallowby-accounts-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

// GitHub's device sign-in as the program asks for it: a device code, one pending token poll,
// then the token, the user and a Copilot token.
const seen = [];
let tokenPolls = 0;
const reply = (res, body) => {
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
};
const vendor = createServer((req, res) => {
  seen.push(`${req.method} ${req.url}`);
  req.resume();
  req.on("end", () => {
    const path = req.url.split("?")[0];
    if (req.method === "POST" && path === "/login/device/code")
      return reply(res, { device_code: "gh-dc", user_code: "GH-4242", verification_uri: `http://${host}/login/device`, expires_in: 900, interval: 1 });
    if (req.method === "POST" && path === "/login/oauth/access_token")
      return reply(res, tokenPolls++ === 0 ? { error: "authorization_pending" } : { access_token: "gho_e2e_secret_token", token_type: "bearer" });
    if (req.method === "GET" && path === "/user") return reply(res, { login: "octo-e2e", id: 4242, avatar_url: null });
    if (req.method === "GET" && path === "/copilot_internal/v2/token") return reply(res, { token: "cop-e2e-secret", expires_at: 4102444800 });
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end("{}");
  });
});
await new Promise((r) => vendor.listen(0, "127.0.0.1", r));
const host = `127.0.0.1:${vendor.address().port}`;
const appDir = join(dirs.home, ".quillmark-tallowby");
mkdirSync(appDir, { recursive: true });
writeEndpoints(dirs.home, {
  github_domain: host, github_enterprise_scheme: "http", github_api: `http://${host}`, copilot_api: `http://${host}`,
});

// The desktop opener the program starts for open_external: it records what it was asked to open.
const bin = join(dirs.root, "bin");
const opened = join(dirs.root, "opened.txt");
mkdirSync(bin);
writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\necho "$1" >> "${opened}"\n`);
chmodSync(join(bin, "xdg-open"), 0o755);
process.env.PATH = `${bin}:${process.env.PATH}`;

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));
const poll = async (fn, what) => until(fn, what);
const until = async (fn, what, tries = 300) => {
  for (let i = 0; i < tries; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(what);
};

try {
  const { bridge } = running;
  await checks.check("a GitHub sign-in through the device-flow mock lists the account", async (ctx) => {
    const page = (ctx.page = await context.newPage());
    await page.addInitScript(() => {
      localStorage.setItem("tallowby-last-app", "copilot");
      localStorage.setItem("tallowby-last-view", "auth");
    });
    await page.goto(await pageUrl(bridge), { waitUntil: "load" });
    const group = page.getByTestId("account-group-github_copilot");
    await group.getByText("No GitHub Copilot account signed in yet.").waitFor();
    await group.getByRole("button", { name: "Login with GitHub" }).click();
    await page.getByTestId("signin-box").getByText("GH-4242").waitFor();
    await until(() => existsSync(opened) && readFileSync(opened, "utf8").includes(`http://${host}/login/device`), "the verification page was opened");
    // The second token poll comes max(1 + 3, 8) s after the first and brings the account.
    await group.getByText("octo-e2e").waitFor({ timeout: 60_000 });
    await page.locator("[data-sonner-toast]", { hasText: "GitHub Copilot account added." }).waitFor();
    assert.equal(await page.getByTestId("signin-box").count(), 0);
    assert.ok(seen.includes("POST /login/device/code"), seen.join("\n"));
    assert.ok(tokenPolls >= 2, `token polls: ${tokenPolls}`);

    const status = await call(bridge, "auth_get_status", { authProvider: "github_copilot" });
    assert.deepEqual(status.accounts.map((a) => a.login), ["octo-e2e"]);
    // The token never reaches the page.
    assert.ok(!(await page.content()).includes("gho_e2e_secret_token"));
    await page.close();
  });

  // A home whose saved CodeBuddy account was sealed under a key kept in a keyring that this
  // session does not reach (its session bus points at nothing): the sign-in centre says, in the
  // page's language, that the accounts are locked and what to do; the start-over removes them.
  await checks.check("locked accounts are reported in German with the start-over", async (ctx) => {
    const locked = makeRoot("tallowby-accounts-locked-");
    const lockedApp = join(locked.home, ".quillmark-tallowby");
    writeFileSync(join(lockedApp, "credentials.json"), JSON.stringify({ "account-store-seal-key-home": "keyring" }));
    const sealed = "tallowby-protected:v1:" + randomBytes(48).toString("base64");
    writeFileSync(join(lockedApp, "codebuddy_accounts.json"), JSON.stringify({
      version: 1,
      accounts: { "u1@127.0.0.1": { uid: "u1", domain: "127.0.0.1", nickname: "Ada", raw: sealed, authenticated_at: 1700000000 } },
    }));
    const bus = process.env.DBUS_SESSION_BUS_ADDRESS;
    process.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(locked.root, "no-bus")}`;
    let second;
    try {
      second = await startProgram(locked);
    } finally {
      if (bus === undefined) delete process.env.DBUS_SESSION_BUS_ADDRESS;
      else process.env.DBUS_SESSION_BUS_ADDRESS = bus;
    }
    try {
      const current = await call(second.bridge, "get_settings", {});
      await call(second.bridge, "save_settings", { settings: { ...current, language: "de" } });
      const page = (ctx.page = await context.newPage());
      await page.addInitScript(() => {
        localStorage.setItem("language", "de");
        localStorage.setItem("tallowby-last-app", "codebuddy");
        localStorage.setItem("tallowby-last-view", "auth");
      });
      await page.goto(await pageUrl(second.bridge), { waitUntil: "load" });
      const notice = page.getByTestId("account-group-codebuddy_oauth").getByTestId("accounts-locked");
      await notice.getByText("Konten sind gesperrt").waitFor({ timeout: 60_000 });
      await notice.getByText(/Schlüsselbund des Systems \(Secret Service\)/).waitFor();
      await notice.getByText(/entferne die gesperrten Konten/).waitFor();
      // Every sealed kind's list says so.
      for (const kind of ["agy_oauth", "workbuddy_account"])
        await page.getByTestId(`account-group-${kind}`).getByTestId("accounts-locked").waitFor();
      await notice.getByRole("button", { name: "Gesperrte Konten entfernen" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Gesperrte Konten entfernen" }).click();
      await page.locator("[data-sonner-toast]", { hasText: "1 gesperrtes Konto entfernt." }).waitFor();
      await poll(async () => (await page.getByTestId("accounts-locked").count()) === 0, "the notice to go");
      const status = await call(second.bridge, "auth_get_status", { authProvider: "codebuddy_oauth" });
      assert.deepEqual(status.accounts, []);
      assert.equal(status.accounts_locked, undefined);
      await page.close();
    } finally {
      await second.stop();
      locked.cleanup();
    }
  });
} finally {
  vendor.close();
  await finish({ context, running, checks, dirs });
}
