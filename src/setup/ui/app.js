// The setup page: the install steps, the key check and the hand-over, over the setup commands.
"use strict";

// The page's own copy of the two sites' addresses (the key page lives under them).
const kSites = { main: "https://tallowby.quillmark.com", backup: "https://tallowby.quillmark.ai" };

const state = { sites: kSites, step: "welcome", info: null, dir: null, desktop: true, pct: 0, stage: "",
  result: null, site: "main", key: "", keyState: null, installing: false };

async function call(command, args = {}) {
  const r = await fetch(`/ipc/invoke/${command}`, { method: "POST", credentials: "same-origin",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) });
  const body = await r.json();
  if (!r.ok) throw new Error(typeof body === "string" ? body : String(body));
  return body;
}

function toast(text) {
  const t = document.getElementById("toast");
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { t.hidden = true; }, 3000);
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "onclick") e.addEventListener("click", v);
    else if (v !== false && v !== null) e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) e.append(c);
  return e;
}

function render() {
  const page = document.getElementById("page");
  page.replaceChildren();
  const info = state.info;
  if (state.step === "welcome" && info) {
    const existing = { none: "", older: "将升级已安装的旧版本。", same: "已安装同一版本，将重新安装。",
      newer: "电脑上已装有更新的版本。" }[info.existing.state];
    page.append(el("h1", {}, `安装 ${info.product} ${info.version}`),
      el("p", { class: "muted" }, existing),
      el("p", {}, "安装位置：", el("span", { id: "dir" }, state.dir || info.default_dir), " ",
        el("button", { id: "pick", onclick: pick }, "更改")),
      el("p", {}, el("label", {}, el("input", { type: "checkbox", id: "desktop",
        checked: state.desktop, onclick: () => { state.desktop = !state.desktop; } }), " 创建桌面快捷方式")));
    if (info.app_running) {
      page.append(el("p", {}, "Tallowby 正在运行，请先关闭它。 ",
        el("button", { id: "close-app", onclick: closeApp }, "帮我关闭")));
    }
    page.append(el("button", { class: "primary", id: "install", disabled: info.app_running,
      onclick: install }, "开始安装"));
  } else if (state.step === "installing") {
    // The width goes through the style object: a style attribute is refused by the policy.
    const fill = el("div", { id: "pct" });
    fill.style.width = `${state.pct}%`;
    page.append(el("h1", {}, "正在安装"), el("p", { id: "stage" }, state.stage),
      el("div", { class: "bar" }, fill),
      el("p", { class: "muted" }, `${state.pct}%`));
  } else if (state.step === "finish") {
    const ok = state.result && state.result.ok;
    page.append(el("h1", { id: "result" }, ok ? "程序已装好" : "安装没成功"),
      el("p", { id: "message" }, state.result ? state.result.message : ""));
    if (ok) {
      page.append(el("button", { class: "primary", id: "to-key", onclick: () => { state.step = "key"; render(); } },
        "下一步：设置密钥"), " ", el("button", { id: "launch", onclick: launch }, "打开 Tallowby"));
    } else {
      page.append(el("button", { class: "primary", id: "retry", onclick: install }, "重试"), " ",
        el("button", { id: "log", onclick: () => call("open_log").catch((e) => toast(e.message)) }, "查看日志"));
    }
  } else if (state.step === "key") {
    page.append(el("h1", {}, "设置 API 密钥"),
      el("p", {}, el("label", {}, el("input", { type: "radio", name: "site", id: "site-main",
        checked: state.site === "main", onclick: () => { state.site = "main"; } }), " 主站 "),
        el("label", {}, el("input", { type: "radio", name: "site", id: "site-backup",
          checked: state.site === "backup", onclick: () => { state.site = "backup"; } }), " 备用站 "),
        el("span", { id: "probe", class: "muted" }, "")),
      el("p", {}, el("input", { type: "text", id: "key", placeholder: "粘贴 API 密钥" }), " ",
        el("button", { id: "key-page", onclick: openKeyPage }, "获取密钥")),
      el("p", {}, el("button", { id: "check", onclick: checkKey }, "检查密钥"), " ",
        el("span", { id: "key-message" }, state.keyState ? state.keyState.message : "")));
    const accepted = state.keyState && state.keyState.state !== "bad";
    page.append(el("p", {}, el("button", { id: "import-claude", disabled: !accepted,
      onclick: () => handOver("claude") }, "导入到 Claude Code"), " ",
      el("button", { id: "import-codex", disabled: !accepted, onclick: () => handOver("codex") }, "导入到 Codex")));
    probe();
  }
}

async function pick() {
  const dir = await call("pick_dir", { current: state.dir || state.info.default_dir });
  if (dir) { state.dir = dir; render(); }
}

async function closeApp() {
  const closed = await call("close_running_app");
  state.info.app_running = !closed;
  if (!closed) toast("没能关闭 Tallowby，请在托盘图标上右键选「退出」");
  render();
}

// The page shows the install screen before it asks for the install: the worker can finish and
// send its last "install" event before the command's answer arrives, and that event must not
// be drawn over by the install screen afterwards.
async function install() {
  const before = state.step;
  state.installing = true;
  state.step = "installing";
  state.result = null;
  state.pct = 0;
  state.stage = "准备安装";
  render();
  try {
    await call("start_install", { dir: state.dir, desktop: state.desktop });
  } catch (e) {
    if (state.step === "installing" && !state.result) {
      state.installing = false;
      state.step = before;
      render();
    }
    toast(e.message);
  }
}

async function launch() {
  try { await call("launch_app"); toast("正在打开 Tallowby…"); } catch (e) { toast(e.message); }
}

async function probe() {
  const out = document.getElementById("probe");
  const site = state.site;
  const r = await call("probe_site", { site }).catch(() => ({ ok: false, ms: 0 }));
  if (out && site === state.site) out.textContent = r.ok ? `${r.ms} ms` : "连不上";
}

async function openKeyPage() {
  const site = state.info && state.sites[state.site];
  try { await call("open_link", { url: `${site}/console/token` }); } catch (e) { toast(e.message); }
}

async function checkKey() {
  state.key = document.getElementById("key").value;
  state.keyState = await call("check_key", { site: state.site, key: state.key });
  render();
  document.getElementById("key").value = state.key;
}

async function handOver(tool) {
  try {
    await call("import_provider", { tool, site: state.site, key: state.key });
    toast(tool === "claude" ? "已发送到 Claude Code" : "已发送到 Codex");
  } catch (e) {
    toast(e.message);
  }
}

function onInstall(ev) {
  const p = JSON.parse(ev.data);
  state.pct = p.pct;
  state.stage = p.stage;
  if (p.done) {
    state.installing = false;
    state.result = p;
    state.step = "finish";
  }
  render();
}

async function start() {
  document.getElementById("min").addEventListener("click", () => call("win_minimize"));
  document.getElementById("close").addEventListener("click", async () => {
    if (!(await call("win_close"))) toast("正在安装，装完再关");
  });
  const events = new EventSource("/ipc/events");
  events.addEventListener("install", onInstall);
  events.addEventListener("close-blocked", () => toast("正在安装，装完再关"));
  state.info = await call("setup_info");
  if (state.info.test) document.getElementById("title").textContent = "Quillmark Setup Test";
  render();
}

start();
