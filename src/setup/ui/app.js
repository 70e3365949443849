// The setup page: five steps (welcome, tools, site, key, finish) in a step rail with an install
// card, drawn whole from one state record. The install runs in the back end while the user
// answers; its "install" events only touch the card and the finish step's ring until the last
// one. The page stores nothing and reaches the back end only through the bridge below.
"use strict";

// ---- Bridge -------------------------------------------------------------------------------
// Commands go to POST /ipc/invoke/<name> (the session cookie rides along); a refusal arrives
// as one JSON string. Events come over the server-sent event stream.

async function invoke(command, args = {}) {
  const res = await fetch(`/ipc/invoke/${encodeURIComponent(command)}`, {
    method: "POST", credentials: "same-origin",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify(args),
  });
  const text = await res.text();
  let body = text;
  try { body = text === "" ? null : JSON.parse(text); } catch { /* plain text stays text */ }
  if (!res.ok) throw new Error(typeof body === "string" ? body : `${command} failed (${res.status})`);
  return body;
}

let eventStream = null;
// Settles once the event stream has first connected (or failed to): an install started before
// that could finish unheard.
let streamTried = Promise.resolve();
function listen(name, handler) {
  if (!eventStream) {
    eventStream = new EventSource("/ipc/events");
    streamTried = new Promise((resolve) => {
      eventStream.addEventListener("open", resolve, { once: true });
      eventStream.addEventListener("error", resolve, { once: true });
    });
  }
  eventStream.addEventListener(name, (e) => {
    let payload = null;
    try { payload = e.data ? JSON.parse(e.data) : null; } catch { payload = null; }
    handler(payload);
  });
}

// ---- Tables -------------------------------------------------------------------------------

const STEPS = [
  { id: "welcome", label: "开始" },
  { id: "tools", label: "工具" },
  { id: "site", label: "线路" },
  { id: "key", label: "API 密钥" },
  { id: "finish", label: "完成" },
];

const TOOLS = [
  { id: "codex", name: "Codex", tile: "CX", maker: "OpenAI", desc: "在终端和编辑器里写代码的 AI 助手" },
  { id: "claude", name: "Claude Code", tile: "CC", maker: "Anthropic", desc: "在终端里写代码的 AI 助手" },
];

// The maker's two sites, the same two the back end probes and checks keys against.
const SITES = [
  { id: "main", label: "主站", note: "默认线路", domain: "tallowby.quillmark.com",
    origin: "https://tallowby.quillmark.com" },
  { id: "backup", label: "备用站", note: "主站打不开时用", domain: "tallowby.quillmark.ai",
    origin: "https://tallowby.quillmark.ai" },
];

const KEY_HELP = [
  { title: "注册账户", path: "/register", desc: "用邮箱注册，一分钟内完成" },
  { title: "充值", path: "/purchase", desc: "新账户余额是 0，充值后才能调用" },
  { title: "创建 API 密钥", path: "/keys", desc: "在「API 密钥」页点「创建」，复制下来" },
];

// The prefix the sites' API keys start with.
const KEY_PREFIX = "sk-";

// What the page assumes when setup_info fails.
const INFO_FALLBACK = { existing: { state: "none", dir: null }, default_dir: "", app_running: false, test: true };

// ---- State --------------------------------------------------------------------------------

const S = {
  step: "welcome",
  info: null,
  dir: null,
  desktop: true,
  tools: new Set(["codex"]),
  site: "main",
  siteTouched: false,
  probe: { main: { state: "idle", ms: 0 }, backup: { state: "idle", ms: 0 } },
  key: "",
  keyState: "idle",
  keyMsg: "",
  keySkipped: false,
  keyHelp: false,
  install: { state: "idle", pct: 0, stage: "", message: "" },
  imports: new Set(),
};
// Bumped by every probe round, so a round's late answers never overwrite a newer one.
let probeRound = 0;

const existing = () => (S.info && S.info.existing && S.info.existing.state) || "none";
const needsInstall = () => existing() === "none" || existing() === "older";
const installDir = () =>
  S.dir || (S.info && S.info.existing && S.info.existing.dir) || (S.info && S.info.default_dir) || "";
const selectedTools = () => TOOLS.filter((t) => S.tools.has(t.id));
const toolNames = () => selectedTools().map((t) => t.name).join("、") || "还没选";
const hasKeyCandidate = () => S.key !== "" && (S.keyState === "ok" || S.keyState === "unknown");
const hasKey = () => !S.keySkipped && hasKeyCandidate();
const installSettled = () => S.install.state === "done" || S.install.state === "skipped";
const siteOf = (id) => SITES.find((s) => s.id === id) || SITES[0];
const stepIndex = (id) => STEPS.findIndex((s) => s.id === id);
const $ = (id) => document.getElementById(id);

// ---- Icons --------------------------------------------------------------------------------
// Line icons on a 20 x 20 grid, drawn in the current colour.

const ICON_PATHS = {
  clock: '<circle cx="10" cy="10" r="7.25"/><path d="M10 6v4.2l2.8 1.8"/>',
  shield: '<path d="M10 2.75 4 5v4.6c0 3.6 2.5 6.4 6 7.65 3.5-1.25 6-4.05 6-7.65V5z"/><path d="m7.4 10 1.8 1.8 3.4-3.6"/>',
  user: '<circle cx="10" cy="7" r="3.25"/><path d="M3.75 16.75c.8-3 3.3-4.75 6.25-4.75s5.45 1.75 6.25 4.75"/>',
  check: '<path d="m4.5 10.5 3.5 3.5 7.5-8"/>',
  cross: '<path d="m5.5 5.5 9 9M14.5 5.5l-9 9"/>',
  external: '<path d="M11.5 3.75h4.75V8.5M16 4l-7 7"/><path d="M14.25 11.5v4.75H3.75V5.75H8.5"/>',
  key: '<circle cx="6.75" cy="13.25" r="3"/><path d="m9 11 6.75-6.75M13.5 6.5l2 2M11.75 8.25l1.5 1.5"/>',
  arrow: '<path d="M4 10h11.5M11 5.5l4.5 4.5-4.5 4.5"/>',
  signal: '<path d="M3.5 16.5v-2M7.5 16.5v-5M11.5 16.5v-8M15.5 16.5V4"/>',
  info: '<circle cx="10" cy="10" r="7.25"/><path d="M10 9v5M10 6.25v.5"/>',
};

function icon(name, size = 16) {
  return `<svg class="icon" viewBox="0 0 20 20" width="${size}" height="${size}" fill="none" ` +
    `stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" ` +
    `aria-hidden="true">${ICON_PATHS[name]}</svg>`;
}

const spinner = () => '<span class="spin" aria-hidden="true"></span>';

// The product mark: a quill over a line, with the accent stroke.
function productMark(size) {
  return `<svg viewBox="0 0 40 40" width="${size}" height="${size}" aria-hidden="true">` +
    '<path d="M30.5 6.5C21 8 13.5 15.5 11 27l-2 5.5" fill="none" stroke="currentColor" stroke-width="3.2" stroke-linecap="round"/>' +
    '<path d="M30.5 6.5c-1.2 7.5-6.4 13.7-13.5 16" fill="none" stroke="currentColor" stroke-width="3.2" stroke-linecap="round"/>' +
    '<path d="M8 34.5h24" fill="none" stroke="#6cc6ce" stroke-width="3.2" stroke-linecap="round"/></svg>';
}

// ---- Formatting ---------------------------------------------------------------------------

function esc(value) {
  return String(value ?? "").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// A long folder is shown as "…/" and its last two parts; the full path goes in the tooltip.
function shortPath(path) {
  let whole = String(path ?? "");
  while (whole.length > 1 && whole.endsWith("/")) whole = whole.slice(0, -1);
  const parts = whole.split("/");
  if (whole.length > 36 && parts.length > 2) return `…/${parts.slice(-2).join("/")}`;
  return whole;
}

function maskKey(key) {
  return key.length > 12 ? `${key.slice(0, 6)}••••••${key.slice(-4)}` : "••••••";
}

function toast(text, ms = 2600) {
  for (const t of document.querySelectorAll(".toast")) t.remove();
  const t = document.createElement("div");
  t.className = "toast";
  t.setAttribute("role", "status");
  t.textContent = text;
  document.querySelector(".main").append(t);
  setTimeout(() => { for (const x of document.querySelectorAll(".toast")) x.remove(); }, ms);
}

const button = (label, attrs, cls = "") => `<button type="button" class="btn ${cls}" ${attrs}>${label}</button>`;
const nextButton = (label, enabled, extra = "") =>
  button(`${label}${icon("arrow", 15)}`, `id="next" data-act="next" ${extra}${enabled ? "" : " disabled"}`, "primary");
const backButton = () => button("上一步", 'data-act="back"', "ghost");

// ---- Rail ---------------------------------------------------------------------------------

function stepSubline(id, current) {
  const past = stepIndex(current) > stepIndex(id);
  if (id === "welcome") {
    if (S.install.state === "idle") return "";
    if (!needsInstall()) return "已经装好";
    return existing() === "older" ? "更新到新版本" : "装到你的电脑";
  }
  if (id === "tools") return past ? toolNames() : "";
  if (id === "site") {
    const s = siteOf(S.site);
    return past ? `${s.label} · ${s.domain}` : "";
  }
  if (id === "key") return past ? (hasKey() ? maskKey(S.key) : "稍后再填") : "";
  return "";
}

function renderSteps() {
  const cur = stepIndex(S.step);
  $("steps").innerHTML = STEPS.map((s, i) => {
    const done = i < cur || (s.id === "finish" && S.step === "finish" && installSettled());
    const sub = stepSubline(s.id, S.step);
    const cls = ["step", done ? "done" : "", i === cur ? "current" : ""].join(" ");
    return `<li class="${cls}" data-step="${s.id}"><span class="node">${done ? icon("check", 12) : i + 1}</span>` +
      `<span class="step-text"><span class="step-label">${esc(s.label)}</span>` +
      (sub ? `<span class="step-sub">${esc(sub)}</span>` : "") + "</span></li>";
  }).join("");
}

function renderInstallCard() {
  const ic = $("ic");
  const st = S.install;
  ic.className = `ic ${st.state}`;
  if (st.state === "idle") {
    ic.innerHTML = "";
    return;
  }
  if (st.state === "running") {
    ic.innerHTML = `<div class="ic-head">${spinner()}<span>正在安装</span><span class="ic-pct mono">${st.pct}%</span></div>` +
      `<div class="ic-bar"><div class="ic-fill" style="width:${st.pct}%"></div></div>` +
      `<div class="ic-line">${esc(st.stage || "准备中")}</div>`;
  } else if (st.state === "done") {
    ic.innerHTML = `<div class="ic-head">${icon("check", 14)}<span>程序已装好</span></div>` +
      '<div class="ic-bar"><div class="ic-fill" style="width:100%"></div></div>' +
      `<div class="ic-line">${esc(st.message || "在后台装完了，不用等")}</div>`;
  } else if (st.state === "skipped") {
    ic.innerHTML = `<div class="ic-head">${icon("check", 14)}<span>${existing() === "newer" ? "保留电脑上的新版本" : "已经是这个版本"}</span></div>` +
      '<div class="ic-line">这次不用重新安装</div>';
  } else {
    ic.innerHTML = `<div class="ic-head">${icon("cross", 14)}<span>安装没成功</span></div>` +
      `<div class="ic-line">${esc(st.message)}</div>` +
      `<div class="ic-actions">${button("重试", 'data-act="retry"', "small primary")}${button("看日志", 'data-act="log"', "small")}</div>`;
  }
}

// ---- Pages --------------------------------------------------------------------------------

function pageWelcome() {
  const install = needsInstall();
  const st = existing();
  let html = `<h1>${install ? "安装" : "配置"} Quillmark Tallowby</h1>` +
    '<p class="lead">Tallowby 帮你把 Claude Code 和 Codex 连到 Quillmark，主站、备用站一键切换。</p>' +
    '<div class="facts">' +
    `<span class="fact">${icon("clock")}大约 1 分钟</span>` +
    `<span class="fact">${icon("shield")}不需要管理员权限</span>` +
    `<span class="fact">${icon("user")}只装给当前 Linux 账户</span></div>`;
  if (install) {
    const dir = installDir();
    html += '<div class="box">' +
      `<div class="box-row"><span class="box-label">安装到</span><span class="path mono" id="dir" title="${esc(dir)}">${esc(shortPath(dir))}</span>` +
      (st === "none" ? button("更改…", 'data-act="pick"', "link") : '<span class="box-note">沿用原来的位置</span>') + "</div>" +
      `<div class="box-row"><span class="box-label">在桌面创建快捷方式</span>` +
      `<button type="button" class="toggle${S.desktop ? " on" : ""}" role="switch" aria-checked="${S.desktop}" data-act="desktop" aria-label="在桌面创建快捷方式"><span></span></button></div></div>`;
  }
  const notices = {
    older: "电脑上已有旧版，这次会更新到新版，原来的设置都保留。",
    same: "电脑上已经是这个版本，不用重装。接下来帮你配好线路和 API 密钥。",
    newer: "电脑上的版本比这个新，不会覆盖。接下来帮你配好线路和 API 密钥。",
  };
  if (notices[st]) html += `<div class="notice" id="existing-notice">${icon("info")}<span>${notices[st]}</span></div>`;
  if (install && S.info && S.info.app_running) {
    html += `<div class="notice warn" id="running-notice">${icon("info")}<span>Tallowby 正在运行，安装前要先退出它。</span>` +
      `${button("帮我关闭", 'data-act="close-app"', "small")}</div>`;
  }
  const items = ["用哪个工具", "用哪条线路", "填 API 密钥"];
  html += `<p class="preview-lead">${install ? "点「开始安装」后，一边装一边问你 3 件事：" : "接下来问你 3 件事："}</p>` +
    `<div class="preview">${items.map((t, i) => `<span class="preview-item"><span class="badge">${i + 1}</span>${t}</span>`).join('<span class="rule"></span>')}</div>`;
  return html;
}

function pageTools() {
  return '<div class="eyebrow">问题 1 / 3</div><h1>你要连接哪个工具？</h1>' +
    '<p class="lead">可以都选。之后也能在 Tallowby 里再加。</p><div class="cards">' +
    TOOLS.map((t) => {
      const on = S.tools.has(t.id);
      return `<button type="button" class="card tool${on ? " chosen" : ""}" role="checkbox" aria-checked="${on}" data-tool="${t.id}">` +
        `<span class="tile mono ${t.id}">${t.tile}</span><span class="tick">${on ? icon("check", 12) : ""}</span>` +
        `<span class="card-name">${t.name}</span><span class="card-maker">${t.maker}</span>` +
        `<span class="card-desc">${t.desc}</span></button>`;
    }).join("") + "</div>";
}

function probeSummary() {
  const m = S.probe.main, b = S.probe.backup;
  if (m.state === "checking" || b.state === "checking" || m.state === "idle") {
    return { kind: "neutral", icon: spinner(), text: "正在测试你的网络能连上哪条线路…" };
  }
  if (m.state === "fail" && b.state === "ok") {
    return { kind: "warn", icon: icon("signal"), text: "主站现在连不上，已为你选好备用站。", retry: true };
  }
  if (m.state === "fail" && b.state === "fail") {
    return { kind: "warn", icon: icon("signal"), text: "两条线路现在都连不上，请检查网络。也可以先继续，装好后再试。", retry: true };
  }
  if (m.state === "ok" && b.state === "fail") {
    return { kind: "ok", icon: icon("check"), text: "主站能连上，备用站现在连不上。" };
  }
  return { kind: "ok", icon: icon("check"), text: m.ms <= b.ms ? "两条都能连上，主站更快。" : "两条都能连上，备用站现在更快一些。" };
}

function pageSite() {
  const sum = probeSummary();
  const pill = (p) => {
    if (p.state === "ok") return `<span class="pill ok">能连上 · <span class="mono">${esc(p.ms)} ms</span></span>`;
    if (p.state === "fail") return '<span class="pill bad">连不上</span>';
    return `<span class="pill">${spinner()}测试中</span>`;
  };
  return '<div class="eyebrow">问题 2 / 3</div><h1>用哪条线路？</h1>' +
    `<div class="summary ${sum.kind}" id="probe-summary">${sum.icon}<span>${sum.text}</span>` +
    (sum.retry ? button("再测一次", 'data-act="reprobe"', "link") : "") + "</div>" +
    '<div class="sites">' + SITES.map((s) => {
      const on = S.site === s.id;
      return `<button type="button" class="card site${on ? " chosen" : ""}" role="radio" aria-checked="${on}" data-site="${s.id}">` +
        '<span class="radio"></span><span class="site-text">' +
        `<span class="site-head"><b>${s.label}</b><span class="mono domain">${s.domain}</span></span>` +
        `<span class="site-note">${s.note}</span></span>${pill(S.probe[s.id])}</button>`;
    }).join("") + "</div>" +
    `<div class="note">${icon("shield")}<span>两条线路是同一个账户、同一份余额。主站哪天打不开了，在 Tallowby 里切到备用站就行。</span></div>`;
}

function keyStatus() {
  const st = S.keyState;
  if (st === "checking") return `${spinner()}<span>正在用 ${esc(siteOf(S.site).domain)} 检查…</span>`;
  if (st === "ok") return `${icon("check")}<span>${esc(S.keyMsg)}</span>`;
  if (st === "bad" || st === "unknown") return `<span>${esc(S.keyMsg)}</span>`;
  return "";
}

function pageKey() {
  const origin = siteOf(S.site).origin;
  let html = '<div class="eyebrow">问题 3 / 3</div><h1>把 API 密钥填进来</h1>' +
    '<p class="lead">装好后会加到 Tallowby 里。密钥只保存在这台电脑上。</p>' +
    `<div class="field-head"><label for="key">API 密钥</label><span class="field-note">会加到 ${esc(toolNames())}</span></div>` +
    `<div class="inp" id="inp"><input id="key" class="mono" type="text" value="${esc(S.key)}" ` +
    `placeholder="粘贴以 ${KEY_PREFIX} 开头的密钥" spellcheck="false" autocomplete="off" autocapitalize="off">` +
    `<button type="button" class="btn small" id="chk">检查</button></div>` +
    '<div class="kst" id="kst"></div>';
  if (!S.keyHelp) {
    html += `<button type="button" class="btn link help" data-act="help">还没有密钥？三步拿到${icon("arrow", 14)}</button>`;
  } else {
    html += '<ol class="help-list" id="key-help">' + KEY_HELP.map((h, i) =>
      `<li class="help-row${i === 1 ? " lamp" : ""}"><span class="badge">${i + 1}</span>` +
      `<span class="help-text"><b>${h.title}</b><span>${h.desc}</span></span>` +
      `${button(`打开${icon("external", 14)}`, `data-open="${esc(origin + h.path)}"`, "link")}</li>`).join("") + "</ol>";
  }
  return html;
}

function ringMarkup() {
  const c = 2 * Math.PI * 50;
  const pct = S.install.pct;
  return '<div class="ring"><svg viewBox="0 0 120 120" width="112" height="112">' +
    '<circle cx="60" cy="60" r="50" class="ring-track" fill="none" stroke-width="8"/>' +
    `<circle id="ringfg" cx="60" cy="60" r="50" class="ring-arc" fill="none" stroke-width="8" stroke-linecap="round" ` +
    `transform="rotate(-90 60 60)" stroke-dasharray="${c}" stroke-dashoffset="${c * (1 - pct / 100)}"/></svg>` +
    `<span class="ring-pct mono" id="ringpct">${pct}%</span></div>`;
}

function pageFinish() {
  const st = S.install;
  if (st.state === "running" || st.state === "idle") {
    return `<div class="finish-top">${ringMarkup()}<h1>还在安装，马上好</h1>` +
      `<p class="lead" id="ringstage">${esc(st.stage || "准备中")}</p></div>`;
  }
  if (st.state === "error") {
    return `<div class="finish-top"><span class="big-badge bad">${icon("cross", 26)}</span><h1>安装没成功</h1>` +
      `<p class="lead" id="install-message">${esc(st.message)}</p>` +
      `<div class="row-actions">${button("重试", 'data-act="retry"', "primary")}${button("看安装日志", 'data-act="log"')}</div></div>`;
  }
  const site = siteOf(S.site);
  const row = (ic, cls, title, sub, extra = "") =>
    `<li class="sum-row"><span class="sum-icon ${cls}">${ic}</span><span class="sum-text"><b>${title}</b>` +
    (sub ? `<span>${sub}</span>` : "") + `</span>${extra}</li>`;
  let rows;
  if (st.state === "done") {
    const dir = installDir();
    rows = row(icon("check"), "ok", "程序已装好", `<span class="path mono" title="${esc(dir)}">${esc(shortPath(dir))}</span>`);
  } else {
    rows = row(icon("check"), "ok", existing() === "newer" ? "保留电脑上的新版本" : "电脑上已经是这个版本", "这次没有重新安装");
  }
  for (const t of selectedTools()) {
    if (!hasKey()) {
      rows += row(icon("key"), "warn", `${t.name} · 还差 API 密钥`, "建好后在 Tallowby 点「添加供应商」",
        button(`去创建${icon("external", 14)}`, `data-open="${esc(site.origin + "/keys")}"`, "link"));
    } else if (S.imports.has(t.id)) {
      rows += row(icon("check"), "ok", `${t.name} · Quillmark ${site.label}`, "已交给 Tallowby，在它弹出的窗口里点「导入」",
        button("再发一次", `data-import="${t.id}"`, "link"));
    } else {
      rows += row(icon("arrow"), "accent", `${t.name} · Quillmark ${site.label}`, "点下面的按钮，在 Tallowby 里确认导入");
    }
  }
  if (st.state === "done" && S.desktop) {
    rows += row(icon("check"), "ok", "已在桌面创建快捷方式", "以后从桌面或应用菜单打开");
  }
  const pending = selectedTools().filter((t) => !S.imports.has(t.id));
  const hint = hasKey() && selectedTools().length > 1 && pending.length > 0
    ? '<p class="hint" id="import-hint">两个工具要分别导入：在 Tallowby 弹出的窗口里点「导入」后，回到这里点「继续导入」。</p>' : "";
  return `<div class="finish-top"><span class="big-badge">${icon("check", 26)}</span>` +
    `<h1>${st.state === "done" ? "装好了" : "可以用了"}</h1></div><ul class="summary-list">${rows}</ul>${hint}`;
}

const PAGES = { welcome: pageWelcome, tools: pageTools, site: pageSite, key: pageKey, finish: pageFinish };

function renderFoot() {
  let html = "";
  const st = S.step;
  if (st === "welcome") {
    const enabled = S.info !== null && !(needsInstall() && S.info.app_running);
    html = nextButton(needsInstall() ? "开始安装" : "开始配置", enabled);
  } else if (st === "tools") {
    html = nextButton("继续", S.tools.size > 0);
  } else if (st === "site") {
    html = backButton() + nextButton(`用${siteOf(S.site).label}`, true);
  } else if (st === "key") {
    html = backButton() + button("先跳过", 'data-act="skip"', "ghost") + nextButton("继续", hasKeyCandidate());
  } else if (S.install.state === "running" || S.install.state === "idle") {
    html = button("打开 Tallowby", "disabled", "primary");
  } else if (S.install.state === "error") {
    html = button("关闭", 'data-act="close"', "ghost");
  } else {
    const pending = selectedTools().filter((t) => !S.imports.has(t.id));
    if (pending.length > 0 || !hasKey()) html += button("关闭", 'data-act="close"', "ghost");
    if (!hasKey()) {
      html += button(`打开 Tallowby${icon("arrow", 15)}`, 'data-act="launch"', "primary");
    } else if (pending.length > 0) {
      const t = pending[0];
      const label = S.imports.size === 0
        ? (selectedTools().length === 2 ? `打开 Tallowby，导入 ${t.name}` : "打开 Tallowby 并导入")
        : `继续导入 ${t.name}`;
      html += button(`${label}${icon("arrow", 15)}`, `data-import="${t.id}"`, "primary");
    } else {
      html += button("完成", 'data-act="close"', "primary");
    }
  }
  $("foot").innerHTML = html;
}

// The key step's controls, refreshed in place so the field keeps its caret while the user types.
function refreshKeyControls() {
  const chk = $("chk");
  if (!chk) return;
  chk.disabled = S.key === "" || S.keyState === "checking";
  const inp = $("inp");
  inp.classList.toggle("ok", S.keyState === "ok");
  inp.classList.toggle("bad", S.keyState === "bad");
  const kst = $("kst");
  kst.className = `kst ${S.keyState}`;
  kst.innerHTML = keyStatus();
  const next = $("next");
  if (next) next.disabled = !hasKeyCandidate();
}

function renderPage(direction = null) {
  const page = $("page");
  const refocus = document.activeElement && document.activeElement.id === "key";
  page.innerHTML = `<div class="page-body${direction ? ` enter-${direction}` : ""}" data-page="${S.step}">${PAGES[S.step]()}</div>`;
  if (S.step === "key") {
    refreshKeyControls();
    $("chk").addEventListener("click", checkKey);
    const input = $("key");
    input.addEventListener("input", onKeyInput);
    input.addEventListener("keydown", onKeyDown);
    if (refocus) {
      input.focus();
      input.setSelectionRange(input.value.length, input.value.length);
    }
  }
}

function render(direction = null) {
  renderSteps();
  renderInstallCard();
  renderPage(direction);
  renderFoot();
}

// ---- Navigation and clicks ----------------------------------------------------------------

function goto(step) {
  const from = stepIndex(S.step);
  const to = stepIndex(step);
  if (step === "key") S.keyHelp = false;
  S.step = step;
  render(to >= from ? "right" : "left");
  if (step === "site" && S.probe.main.state === "idle") runProbe();
  if (step === "key") setTimeout(() => { const k = $("key"); if (k && S.step === "key") k.focus(); }, 60);
}

function start() {
  if (S.info === null) return;
  if (needsInstall()) {
    if (S.info.app_running) return;
    runInstall();
  } else {
    S.install = { state: "skipped", pct: 100, stage: "", message: "" };
  }
  goto("tools");
}

async function runInstall() {
  S.install = { state: "running", pct: 0, stage: "准备安装", message: "" };
  renderInstallCard();
  try {
    await invoke("start_install", { dir: existing() === "none" ? S.dir : null, desktop: S.desktop });
  } catch (e) {
    S.install = { state: "error", pct: 0, stage: "", message: e.message };
    render();
  }
}

function onInstallEvent(p) {
  if (!p || typeof p !== "object") return;
  if (p.done) {
    S.install = p.ok
      ? { state: "done", pct: 100, stage: String(p.stage || ""), message: String(p.message || "") }
      : { state: "error", pct: 0, stage: String(p.stage || ""), message: String(p.message || "") };
    render();
    return;
  }
  if (S.install.state !== "running") return;
  S.install.pct = Math.max(S.install.pct, Number(p.pct) || 0);
  if (p.stage) S.install.stage = String(p.stage);
  renderInstallCard();
  const fg = $("ringfg");
  if (fg) {
    const c = 2 * Math.PI * 50;
    fg.setAttribute("stroke-dashoffset", String(c * (1 - S.install.pct / 100)));
    $("ringpct").textContent = `${S.install.pct}%`;
    $("ringstage").textContent = S.install.stage || "准备中";
  }
}

async function runProbe() {
  const round = ++probeRound;
  S.probe = { main: { state: "checking", ms: 0 }, backup: { state: "checking", ms: 0 } };
  if (S.step === "site") renderPage();
  const one = async (id) => {
    let result;
    try {
      const r = await invoke("probe_site", { site: id });
      result = r && r.ok === true ? { state: "ok", ms: Number(r.ms) || 0 } : { state: "fail", ms: 0 };
    } catch {
      result = { state: "fail", ms: 0 };
    }
    if (round !== probeRound) return;
    S.probe[id] = result;
    if (S.step === "site") renderPage();
  };
  await Promise.all([one("main"), one("backup")]);
  if (round !== probeRound) return;
  if (S.probe.main.state === "fail" && S.probe.backup.state === "ok" && !S.siteTouched) S.site = "backup";
  if (S.step === "site") { renderPage(); renderFoot(); }
}

async function checkKey() {
  if (S.key === "" || S.keyState === "checking") return;
  const site = S.site, key = S.key;
  S.keyState = "checking";
  S.keyMsg = "";
  refreshKeyControls();
  let state, message;
  try {
    const r = await invoke("check_key", { site, key });
    state = r.state;
    message = r.message;
  } catch {
    state = "unknown";
    message = "暂时检查不了，可以先继续，装好后再试。";
  }
  // A verdict counts only for the key and site it was asked about.
  if (S.site === site && S.key === key) {
    S.keyState = state;
    S.keyMsg = message;
  } else {
    S.keyState = "idle";
    S.keyMsg = "";
  }
  S.keySkipped = false;
  if (S.step === "key") { renderPage(); renderFoot(); }
}

function onKeyInput(e) {
  S.key = e.target.value.trim();
  if (S.keyState !== "checking") {
    S.keyState = "idle";
    S.keyMsg = "";
  }
  refreshKeyControls();
}

function onKeyDown(e) {
  if (e.key !== "Enter") return;
  e.preventDefault();
  if (hasKeyCandidate()) goto("finish");
  else checkKey();
}

async function importTool(id) {
  try {
    await invoke("import_provider", { tool: id, site: S.site, key: S.key });
    S.imports.add(id);
    toast(S.info && S.info.test ? "测试包：导入链接已写到临时文件夹" : "正在打开 Tallowby…");
  } catch (e) {
    toast(`没能打开 Tallowby：${e.message}`, 4000);
  }
  if (S.step === "finish") { renderPage(); renderFoot(); }
}

async function closeWindow() {
  let closed = true;
  try { closed = await invoke("win_close"); } catch { closed = true; }
  if (closed === false) toast("正在安装，装完再关");
}

async function closeRunningApp(btn) {
  btn.disabled = true;
  let closed = false;
  try { closed = (await invoke("close_running_app")) === true; } catch { closed = false; }
  S.info.app_running = !closed;
  if (!closed) toast("没能关闭 Tallowby，请在托盘图标上右键选「退出」");
  if (S.step === "welcome") { renderPage(); renderFoot(); }
}

async function pickDir() {
  let folder = null;
  try { folder = await invoke("pick_dir", { current: installDir() }); } catch { folder = null; }
  if (typeof folder === "string" && folder !== "") {
    S.dir = folder;
    if (S.step === "welcome") renderPage();
  }
}

async function simple(command, onError, args = {}) {
  try {
    await invoke(command, args);
    return true;
  } catch (e) {
    onError(e);
    return false;
  }
}

function onAction(act, el) {
  switch (act) {
    case "minimize": invoke("win_minimize").catch(() => {}); break;
    case "close": closeWindow(); break;
    case "next":
      if (S.step === "welcome") start();
      else goto(STEPS[Math.min(stepIndex(S.step) + 1, STEPS.length - 1)].id);
      break;
    case "back": goto(STEPS[Math.max(stepIndex(S.step) - 1, 0)].id); break;
    case "skip": S.keySkipped = true; goto("finish"); break;
    case "desktop": S.desktop = !S.desktop; renderPage(); break;
    case "help": S.keyHelp = true; renderPage(); break;
    case "reprobe": runProbe(); break;
    case "pick": pickDir(); break;
    case "close-app": closeRunningApp(el); break;
    case "retry":
      runInstall();
      if (S.step === "finish") render();
      break;
    case "log": simple("open_log", (e) => toast(e.message)); break;
    case "launch":
      simple("launch_app", (e) => toast(`没能打开：${e.message}`, 4000)).then((ok) => { if (ok) toast("正在打开 Tallowby…"); });
      break;
    default: break;
  }
}

document.addEventListener("click", (e) => {
  const el = e.target.closest("[data-act],[data-tool],[data-site],[data-open],[data-import]");
  if (!el || el.disabled) return;
  if (el.dataset.tool) {
    if (S.tools.has(el.dataset.tool)) S.tools.delete(el.dataset.tool);
    else S.tools.add(el.dataset.tool);
    renderPage();
    renderFoot();
  } else if (el.dataset.site) {
    S.site = el.dataset.site;
    S.siteTouched = true;
    if (S.keyState !== "idle") {
      S.keyState = "idle";
      S.keyMsg = "";
    }
    renderPage();
    renderFoot();
  } else if (el.dataset.open) {
    simple("open_link", (err) => toast(err.message), { url: el.dataset.open });
  } else if (el.dataset.import) {
    importTool(el.dataset.import);
  } else {
    onAction(el.dataset.act, el);
  }
});

document.addEventListener("contextmenu", (e) => {
  if (!e.target.closest("input, textarea")) e.preventDefault();
});

// Pressing on the title bar or the rail (not on a control) moves the window.
document.addEventListener("mousedown", (e) => {
  if (e.button !== 0) return;
  if (!e.target.closest("[data-drag-region]") || e.target.closest("button, input, a")) return;
  invoke("plugin:window|start_dragging").catch(() => {});
});

// ---- Start --------------------------------------------------------------------------------

async function init() {
  $("tb-mark").innerHTML = productMark(16);
  listen("install", onInstallEvent);
  listen("close-blocked", () => toast("正在安装，装完再关"));
  render();
  await streamTried;
  try {
    S.info = await invoke("setup_info");
    if (S.info && S.info.test === true) $("tb-test").hidden = false;
  } catch {
    S.info = { ...INFO_FALLBACK, existing: { ...INFO_FALLBACK.existing } };
  }
  render();
}

init();
