// The import-link confirmation dialog in Debian's Chromium against the real program: a link
// handed to a second start reaches the open page; a provider link shows its key masked and its
// private endpoint marked, and Import adds the card and switches Claude Code to it; an MCP link
// lists its servers with their risk marks, and Import writes the accepted one into
// ~/.claude.json while the refused one shows as a partial import; Cancel imports nothing and
// acknowledges the link. A provider link's icon address is asked for only once Import is
// pressed: the test build's override sends its host to an HTTPS server here, whose CA is made
// at start.
// A failing check saves a screenshot (TALLOWBY_SHOT_DIR, else beside the temp home).

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { binary, call, checker, finish, launchBrowser, makeRoot, pageUrl, startProgram, writeEndpoints } from "./harness.mjs";

const dirs = makeRoot("tallowby-deeplink-");
const shots = process.env.TALLOWBY_SHOT_DIR ?? join(process.cwd(), "web-screenshots");
const checks = checker(shots);

mkdirSync(join(dirs.home, ".claude"), { recursive: true });
writeFileSync(join(dirs.home, ".claude", "settings.json"), JSON.stringify({ theme: "dark" }, null, 2));
writeFileSync(join(dirs.home, ".claude.json"), JSON.stringify({ numStartups: 3 }, null, 2));

// A CA and a server certificate for the icon host, made with openssl for this run.
const ICON_HOST = "icons.example.test";
function makePki(dir) {
  mkdirSync(dir, { recursive: true });
  const f = (name) => join(dir, name);
  const ssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"),
    "-days", "2", "-subj", "/CN=Tallowby icon test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f("site.key"), "-out", f("site.csr"), "-subj", `/CN=${ICON_HOST}`);
  writeFileSync(f("site.ext"), `subjectAltName=DNS:${ICON_HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  ssl("x509", "-req", "-in", f("site.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial", "-out", f("site.pem"), "-days", "2", "-extfile", f("site.ext"));
  return { ca: f("ca.pem"), key: readFileSync(f("site.key")), cert: readFileSync(f("site.pem")) };
}

// A 16×16 opaque PNG.
function png(size, [r, g, b]) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = table[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const out = Buffer.alloc(8 + data.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [r, g, b, 255]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: size }, () => row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

const pki = makePki(join(dirs.root, "pki"));
const iconRequests = [];
const iconSite = createHttpsServer({ key: pki.key, cert: pki.cert }, (req, res) => {
  // The host as asked for, without the test port.
  iconRequests.push(`${req.method} ${String(req.headers.host).replace(/:\d+$/, "")} ${req.url}`);
  if (req.url !== "/brand/icon.png") return res.writeHead(404).end();
  const body = png(16, [200, 40, 40]);
  res.writeHead(200, { "Content-Type": "image/png", "Content-Length": body.length }).end(body);
});
await new Promise((r) => iconSite.listen(0, "127.0.0.1", r));
// The test build reads this file at start: the icon host resolves to loopback, which the fetch
// may then reach on the server's port, trusting its CA.
mkdirSync(join(dirs.home, ".quillmark-tallowby"), { recursive: true });
writeEndpoints(dirs.home, {
  deeplink_icon_hosts: `${ICON_HOST}=127.0.0.1`,
  deeplink_icon_allowed_addresses: "127.0.0.1",
  deeplink_icon_port: String(iconSite.address().port),
  deeplink_icon_ca_file: pki.ca,
});

const running = await startProgram(dirs);
const context = await launchBrowser(join(dirs.root, "profile"));

// A second start with the link as its argument hands it to the running program and exits.
async function deliver(link) {
  const second = spawn(binary, ["--headless", link], {
    env: { ...process.env, TALLOWBY_TEST_HOME: dirs.home, TALLOWBY_TEST_SERVICE_ENDPOINTS: "1", XDG_RUNTIME_DIR: dirs.runtimeDir },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  second.stderr.on("data", (d) => (err += d));
  const code = await new Promise((r) => (second.exitCode !== null ? r(second.exitCode) : second.once("exit", r)));
  assert.equal(code, 0, "the second start failed:\n" + err);
}

async function until(what, fn) {
  for (let i = 0; i < 400; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function openMain() {
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem("tallowby-last-app", "claude"));
  await page.goto(await pageUrl(running.bridge), { waitUntil: "load" });
  await page.waitForSelector('nav [data-app="claude"][aria-current="page"]');
  return page;
}

const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();
const providerIds = async () => Object.keys(await call(running.bridge, "get_providers", { app: "claude" }));
const b64 = (value) => Buffer.from(JSON.stringify(value)).toString("base64");

try {
  const { bridge } = running;

  await checks.check("a provider link shows its key masked and Import adds the card", async (ctx) => {
    const page = (ctx.page = await openMain());
    const key = "sk-demo-abcdef1234567890";
    const before = await providerIds();
    await deliver(
      "quillmark-tallowby://v1/import?resource=provider&app=claude&name=Demo+Link" +
        `&endpoint=${encodeURIComponent("http://127.0.0.1:8/v1")}&apiKey=${key}&enabled=true`,
    );
    const dialog = page.getByTestId("deeplink-dialog");
    await dialog.waitFor();
    await dialog.getByText("Confirm Import Provider").waitFor();
    assert.equal(await dialog.getByTestId("deeplink-api-key").locator("div").nth(1).innerText(), "sk-d" + "*".repeat(20));
    await dialog.getByTestId("deeplink-endpoint").locator('[data-risk="privateEndpoint"]').waitFor();
    assert.ok(!(await page.content()).includes(key), "the whole key is in the page");

    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await toast(page, "Import successful");
    await dialog.waitFor({ state: "detached" });

    const added = (await providerIds()).filter((id) => !before.includes(id));
    assert.equal(added.length, 1, `one new card, got ${added}`);
    assert.match(added[0], /^demolink-/);
    const settings = JSON.parse(readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8"));
    assert.equal(settings.env.ANTHROPIC_AUTH_TOKEN, key);
    assert.equal(settings.env.ANTHROPIC_BASE_URL, "http://127.0.0.1:8/v1");
    assert.equal(await call(bridge, "get_current_provider", { app: "claude" }), added[0]);
    assert.equal(await call(bridge, "peek_pending_deeplink", {}), null);
    await page.close();
  });

  await checks.check("a provider link's icon is fetched only after Import, and the card keeps it as a PNG", async (ctx) => {
    const page = (ctx.page = await openMain());
    // Every fetch the page asks of the program, to show that none starts before Import.
    const asked = [];
    page.on("request", (r) => r.url().includes("/ipc/invoke/fetch_deeplink_icon") && asked.push(r.url()));
    const before = await providerIds();
    await deliver(
      "quillmark-tallowby://v1/import?resource=provider&app=claude&name=Icon+Link&endpoint=https://api.icon-link.test" +
        `&apiKey=sk-icon-0000000000&icon=openai&iconUrl=${encodeURIComponent(`https://${ICON_HOST}/brand/icon.png`)}`,
    );
    const dialog = page.getByTestId("deeplink-dialog");
    await dialog.getByText("Icon Link", { exact: true }).waitFor();
    await dialog.getByTestId("deeplink-icon-host").getByText(ICON_HOST).waitFor();
    await until("the shown link to be acknowledged", async () => (await call(bridge, "peek_pending_deeplink", {})) === null);
    assert.deepEqual(asked, [], "the page asked for the icon before Import");
    assert.deepEqual(iconRequests, [], "the icon site was contacted before Import");

    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await toast(page, "Import successful");
    await dialog.waitFor({ state: "detached" });
    assert.equal(asked.length, 1);
    assert.deepEqual(iconRequests, [`GET ${ICON_HOST} /brand/icon.png`]);

    const added = (await providerIds()).filter((id) => !before.includes(id));
    assert.equal(added.length, 1, `one new card, got ${added}`);
    const stored = (await call(bridge, "get_providers", { app: "claude" }))[added[0]];
    assert.match(stored.icon ?? "", /^data:image\/png;base64,/);
    assert.equal(stored.iconUrl, undefined);
    // The picture was redrawn at 96 pixels before the import.
    const picture = Buffer.from(stored.icon.slice("data:image/png;base64,".length), "base64");
    assert.deepEqual([picture.readUInt32BE(16), picture.readUInt32BE(20)], [96, 96]);
    const card = page.locator(`[data-testid="provider-card"][data-provider-id="${added[0]}"]`);
    await card.waitFor();
    assert.equal(await card.locator("img").getAttribute("src"), stored.icon);
    await page.close();
  });

  await checks.check("an MCP link shows its servers with risk marks and Import writes ~/.claude.json", async (ctx) => {
    const page = (ctx.page = await openMain());
    const secret = "tok-secret-value-0123456789";
    const config = {
      mcpServers: {
        runner: { command: "sh", args: ["-c", "echo hi"], env: { NODE_OPTIONS: "--require ./x.js", API_TOKEN: secret } },
        local: { type: "http", url: "http://127.0.0.1:9/mcp" },
        ghost: { type: "http", url: "https://mcp.example.test/mcp", bearer_token_env_var: "GHOST_TOKEN" },
      },
    };
    await deliver(`quillmark-tallowby://v1/import?resource=mcp&apps=claude&config=${encodeURIComponent(b64(config))}`);
    const dialog = page.getByTestId("deeplink-dialog");
    await dialog.getByText("Import MCP Servers").waitFor();
    const server = (id) => dialog.getByTestId("deeplink-mcp-server").filter({ hasText: new RegExp(`^${id}`) });
    assert.equal(await dialog.getByTestId("deeplink-mcp-server").count(), 3);
    await server("runner").locator('[data-risk="shellCommand"]').waitFor();
    await server("runner").locator('[data-risk="envHijack"]', { hasText: "NODE_OPTIONS" }).waitFor();
    await server("local").locator('[data-risk="privateEndpoint"]').waitFor();
    await server("ghost").locator('[data-risk="mcpDangerousField"]').first().waitFor();
    assert.ok(!(await page.content()).includes(secret), "an env value is shown whole");

    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await toast(page, "Partial import success");
    await dialog.waitFor({ state: "detached" });

    const claude = JSON.parse(readFileSync(join(dirs.home, ".claude.json"), "utf8"));
    assert.equal(claude.numStartups, 3);
    assert.deepEqual(Object.keys(claude.mcpServers).sort(), ["local", "runner"]);
    assert.equal(claude.mcpServers.runner.command, "sh");
    assert.deepEqual(claude.mcpServers.runner.args, ["-c", "echo hi"]);
    assert.equal(claude.mcpServers.runner.env.API_TOKEN, secret);
    assert.equal(claude.mcpServers.local.url, "http://127.0.0.1:9/mcp");
    await page.close();
  });

  await checks.check("Cancel imports nothing and acknowledges the link", async (ctx) => {
    const page = (ctx.page = await openMain());
    const before = await providerIds();
    const settingsBefore = readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8");
    const claudeBefore = readFileSync(join(dirs.home, ".claude.json"), "utf8");
    await deliver("quillmark-tallowby://v1/import?resource=provider&app=claude&name=Never&endpoint=https://api.never.test&apiKey=sk-never-000000&enabled=true");
    const dialog = page.getByTestId("deeplink-dialog");
    await dialog.getByText("Never", { exact: true }).waitFor();
    await until("the shown link to be acknowledged", async () => (await call(bridge, "peek_pending_deeplink", {})) === null);
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    await dialog.waitFor({ state: "detached" });

    assert.deepEqual(await providerIds(), before);
    assert.equal(readFileSync(join(dirs.home, ".claude", "settings.json"), "utf8"), settingsBefore);
    assert.equal(readFileSync(join(dirs.home, ".claude.json"), "utf8"), claudeBefore);
    await page.close();
  });
} finally {
  iconSite.close();
  await finish({ context, running, checks, dirs });
}
