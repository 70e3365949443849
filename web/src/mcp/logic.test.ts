import { describe, expect, it } from "vitest";
import {
  buildServer, connectivityOf, formToSpec, freeId, maskSpec, MASK, matchesServer, normalizeSpec, parseJsonEditor, readableError,
  recognizePaste, specKey, specToForm, splitTags, toCheck, validateForm, type McpServer,
} from "./logic";

describe("paste recognition", () => {
  it.each([
    [
      "mcpServers with a command entry and a url-only entry",
      JSON.stringify({ mcpServers: { a: { command: "npx", args: ["-y", "x"] }, b: { url: "https://h/mcp" } } }),
      "mcpServers",
      [{ name: "a", spec: { type: "stdio", command: "npx", args: ["-y", "x"] } }, { name: "b", spec: { type: "http", url: "https://h/mcp" } }],
    ],
    ["a bare name-to-server pair", `"ctx": {"command": "uvx", "args": ["m"]},`, "named", [{ name: "ctx", spec: { type: "stdio", command: "uvx", args: ["m"] } }]],
    [
      "OpenCode remote",
      JSON.stringify({ mcp: { r: { type: "remote", url: "https://r/mcp", headers: { A: "1" } } } }),
      "opencode",
      [{ name: "r", spec: { type: "http", url: "https://r/mcp", headers: { A: "1" } } }],
    ],
    [
      "OpenCode local with an array command",
      JSON.stringify({ mcp: { l: { type: "local", command: ["npx", "-y", "p"], environment: { K: "v" } } } }),
      "opencode",
      [{ name: "l", spec: { type: "stdio", command: "npx", args: ["-y", "p"], env: { K: "v" } } }],
    ],
    ["a single server", JSON.stringify({ type: "streamableHttp", url: "https://s" }), "single", [{ name: null, spec: { type: "http", url: "https://s" } }]],
    [
      "Codex TOML",
      '[mcp_servers.t]\nurl = "https://t/mcp"\nhttp_headers = { X = "1" }\n',
      "codexToml",
      [{ name: "t", spec: { type: "http", url: "https://t/mcp", headers: { X: "1" } } }],
    ],
  ])("%s", (_, text, format, servers) => {
    expect(recognizePaste(text)).toEqual({ ok: true, format, servers });
  });

  it.each([["not json at all"], ['{"a": 1}'], ["[]"], [""]])("refuses %j", (text) => {
    expect(recognizePaste(text).ok).toBe(false);
  });
});

describe("form model", () => {
  it("round-trips a stdio spec, dropping blank rows and keeping extra keys", () => {
    const f = specToForm({ command: " npx ", args: ["-y"], env: { A: "1" }, timeout: 5 });
    expect(f.transport).toBe("stdio");
    f.env.push({ name: " ", value: "x" });
    expect(formToSpec(f)).toEqual({ type: "stdio", command: "npx", args: ["-y"], env: { A: "1" }, timeout: 5 });
    expect(specToForm({ url: "https://x" }).transport).toBe("http");
  });

  it("saves switches as OpenClaw off, previous ones, then the ticked columns, and splits full-width commas", () => {
    const s = buildServer({ id: "x", displayName: " ", spec: {}, previousApps: { gemini: true, codex: true }, columns: ["claude", "codex"], ticked: ["claude"], description: " d ", homepage: "", docs: "", tags: "a，b, c" });
    expect(s.name).toBe("x");
    expect(s.apps).toMatchObject({ openclaw: false, gemini: true, claude: true, codex: false });
    expect(s.description).toBe("d");
    expect(s.homepage).toBeUndefined();
    expect(s.tags).toEqual(["a", "b", "c"]);
    expect(splitTags(" ")).toEqual([]);
  });

  it.each([
    ["", true, { transport: "stdio", command: "x" }, ["nameRequired"]],
    ["a b", true, { transport: "stdio", command: "x" }, ["nameSpaces"]],
    ["taken", true, { transport: "stdio", command: "" }, ["nameExists", "commandRequired"]],
    ["ok", true, { transport: "http", url: "" }, ["urlRequired"]],
    ["ok", true, { transport: "sse", url: "ftp://x" }, ["urlScheme"]],
    ["", false, { transport: "http", url: "https://x/mcp" }, []],
  ])("validates name %j", (name, isNew, partial, keys) => {
    const f = { ...specToForm({}), ...partial } as any;
    expect(validateForm(name, isNew, ["taken"], f).map((e) => e.key)).toEqual(keys);
  });
});

describe("masked values in the JSON editor", () => {
  const draft = { type: "http", url: "https://x", headers: { Authorization: "Bearer s3cret" } };
  it("masks env and header values", () => {
    expect(maskSpec(draft).headers).toEqual({ Authorization: MASK });
  });
  it("fills a masked value back from the draft", () => {
    const r = parseJsonEditor(JSON.stringify(maskSpec(draft)), draft);
    expect(r).toEqual({ ok: true, spec: draft });
  });
  it("refuses a masked value under a renamed key", () => {
    const renamed = { ...draft, headers: { "X-Api-Key": MASK } };
    expect(parseJsonEditor(JSON.stringify(renamed), draft)).toEqual({ ok: false, error: "masked", key: "headers.X-Api-Key" });
  });
  it.each([
    ['{\n  "a": 1,\n  oops\n}', "syntax"],
    ["[1]", "notObject"],
  ])("reports %j as %s", (text, error) => {
    const r = parseJsonEditor(text, {});
    expect(r.ok).toBe(false);
    expect((r as any).error).toBe(error);
  });
  it("finds the line of a syntax error", () => {
    const r = parseJsonEditor('{\n  "a": 1,\n  oops\n}', {}) as any;
    expect(r.line).toBe(3);
  });
});

describe("connectivity state", () => {
  const s: McpServer = { id: "s", server: { type: "stdio", command: "a" }, apps: { claude: true } };
  it("belongs to the checked configuration only", () => {
    const checks = { s: { key: specKey(s.server), status: "connected" as const } };
    expect(connectivityOf(s, ["claude"], checks)).toBe("connected");
    expect(connectivityOf({ ...s, server: { type: "stdio", command: "b" } }, ["claude"], checks)).toBe("unchecked");
    expect(connectivityOf({ ...s, apps: {} }, ["claude"], checks)).toBe("disabled");
    expect(toCheck([s, { ...s, id: "t" }], ["claude"], checks)).toEqual(["t"]);
  });
});

describe("misc", () => {
  // The back end's own texts, as its failures display them.
  it.each([
    ["MCP 校验失败: Pi 不支持 SSE 连接方式的 MCP 服务器，请改用 HTTP（streamable HTTP）", "errors.piSse", undefined],
    ["MCP 校验失败: Pi 的 MCP 服务器名只能包含字母、数字、_ 和 -：my.srv", "errors.piName", { id: "my.srv" }],
    ["MCP 校验失败: Pi 把只差 - 和 _ 的服务器名视为同一个：a_b 与已有的 a-b 冲突", "errors.piConflict", { id: "a_b", other: "a-b" }],
    ["MCP 校验失败: MCP 服务器 ID 不能为空", "errors.idRequired", undefined],
    ["MCP 校验失败: MCP 服务器 tags 必须为字符串数组", "errors.invalidJson", undefined],
    ["MCP 校验失败: MCP 服务器 'x' 不是对象", "errors.invalidJson", undefined],
    ["MCP 校验失败: stdio 类型的 MCP 服务器缺少 command 字段", "errors.commandRequired", undefined],
    ["MCP 校验失败: sse 类型的 MCP 服务器缺少 url 字段", "errors.urlRequired", undefined],
    ["MCP 校验失败: URL 不能为空", "errors.urlRequired", undefined],
    ["MCP 校验失败: 解析 config.toml 失败: expected `=`", "errors.invalidToml", undefined],
    ["解析 ~/.claude.json 失败: trailing comma", "errors.invalidToml", undefined],
    ["Pi does not support SSE MCP servers", "errors.piSse", undefined],
    ["", "errors.saveFailed", undefined],
  ])("maps %j", (text, key, values) => {
    expect(readableError(text)).toEqual(values ? { key, values } : { key });
  });
  it("keeps unknown errors raw", () => expect(readableError("boom")).toEqual({ raw: "boom" }));
  it("picks free template ids", () => {
    expect(freeId("fetch", [])).toBe("fetch");
    expect(freeId("fetch", ["fetch", "fetch-1"])).toBe("fetch-2");
  });
  it("searches command, args and url", () => {
    const s: McpServer = { id: "x", server: { command: "npx", args: ["@scope/pkg"] }, apps: {} };
    expect(matchesServer("x", s, "SCOPE")).toBe(true);
    expect(matchesServer("x", s, "nope")).toBe(false);
  });
  it("normalises streamable-http and http_headers", () => {
    expect(normalizeSpec({ type: "streamable-http", url: "u", http_headers: { a: "1" } })).toEqual({ type: "http", url: "u", headers: { a: "1" } });
  });
});
