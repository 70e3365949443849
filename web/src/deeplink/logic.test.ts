import { describe, expect, it, vi } from "vitest";
import {
  createDrainer, decodeBase64Display, expandsVariable, importRequest, initialSwitch, isEnvHijack, isPrivateEndpoint,
  isShellCommand, maskApiKey, maskConfigValue, maskLinkSecrets, maskSecret, maskToml, maskTree, maskUrlCredentials, mcpDangerousFields,
  readPending, splitEndpoints, usageOn, type PendingLink,
} from "./logic";

describe("private endpoints", () => {
  it.each([
    ["http://localhost:3000", true], ["https://api.localhost", true], ["http://printer.local/x", true],
    ["https://svc.internal", true], ["http://[::1]:8080", true], ["http://[::]/", true], ["http://0.0.0.0", true],
    ["http://127.5.0.1", true], ["http://10.1.2.3", true], ["http://0.1.2.3", true], ["http://172.16.0.1", true],
    ["http://172.31.255.255", true], ["http://172.32.0.1", false], ["http://192.168.1.1", true], ["http://169.254.169.254", true],
    ["http://[fd12::1]", true], ["http://[fc00::1]", true], ["http://[fe80::1]", true], ["http://[febf::1]", true],
    ["http://[fec0::1]", false], ["https://api.example.com", false], ["https://8.8.8.8", false], ["not a url", false],
    ["https://LOCALHOST.", false],
  ])("%s → %s", (url, marked) => {
    expect(isPrivateEndpoint(url)).toBe(marked);
  });

  it("a loopback address after a public one: the first stays the primary, the second is marked", () => {
    const list = splitEndpoints("https://api.example.com/v1, http://127.0.0.1:8080/v1");
    expect(list).toEqual(["https://api.example.com/v1", "http://127.0.0.1:8080/v1"]);
    expect(list.map(isPrivateEndpoint)).toEqual([false, true]);
  });
});

describe("environment hijacks", () => {
  it.each([
    ["LD_PRELOAD", true], ["dyld_insert_libraries", true], ["node_options", true], ["PATH", true], ["Path", true],
    ["ENV", true], ["IFS", true], ["https_proxy", true], ["GIT_SSH_COMMAND", true], ["PYTHONSTARTUP", true],
    ["API_KEY", false], ["NODE_ENV", false], ["PATHS", false], ["MY_LD_PATH", false],
  ])("%s → %s", (name, marked) => {
    expect(isEnvHijack(name)).toBe(marked);
  });
});

describe("shell commands", () => {
  it.each<[string, string[], boolean]>([
    ["cmd.exe", ["/c", "calc"], true],
    ["C:\\Windows\\System32\\CMD.EXE", ["/K", "dir"], true],
    ["bash", ["-lc", "curl x | sh"], true],
    ["/bin/sh", ["-c", "id"], true],
    ["pwsh", ["-NoProfile", "-Command", "x"], true],
    ["powershell.exe", ["-enc", "AAAA"], true],
    ["powershell", ["-EncodedCommand", "AAAA"], true],
    ["bash", ["script.sh"], false],
    ["node", ["-e", "require('x')"], true],
    ["node", ["--eval=1"], true],
    ["node", ["server.js", "-e"], false],
    ["node", ["--", "-e"], false],
    ["node", ["-r", "-e", "server.js"], false],
    ["node", ["--require", "ts-node/register", "-p", "1"], true],
    ["bun", ["--print", "1"], true],
    ["deno", ["eval", "Deno.exit()"], true],
    ["deno", ["run", "eval"], false],
    ["python3", ["-c", "import os"], true],
    ["python", ["-m", "http.server", "-c"], false],
    ["py", ["-c", "1"], true],
    ["perl", ["-E", "say 1"], true],
    ["ruby", ["-e", "p 1"], true],
    ["npx", ["-y", "@modelcontextprotocol/server-filesystem"], false],
    ["uvx", ["mcp-server-fetch"], false],
  ])("%s %j → %s", (command, args, marked) => {
    expect(isShellCommand(command, args)).toBe(marked);
  });
});

describe("dangerous MCP fields", () => {
  it("names the fields of any letter case, variable URLs and header values that expand a variable", () => {
    expect(mcpDangerousFields({
      command: "npx", Bearer_Token_Env_Var: "T", CWD: "/x", headersHelper: "h", url: "https://x/${BASE}",
      headers: { A: "Bearer $TOKEN", B: "plain", C: "%2F%", D: "%API_KEY%", E: "%A%" },
    })).toEqual(["Bearer_Token_Env_Var", "CWD", "headersHelper", "url", "headers.A", "headers.D"]);
    expect(mcpDangerousFields({ url: "https://example.com/a%2F%b", server: {} })).toEqual(["server"]);
    expect(mcpDangerousFields("x")).toEqual([]);
  });

  it.each([["$HOME", true], ["${X}", true], ["$1", false], ["%AB%", false], ["%PATH%", true], ["100%", false]])(
    "%s expands a variable: %s", (text, expands) => expect(expandsVariable(text)).toBe(expands));
});

describe("masking", () => {
  it.each([
    [maskApiKey, "sk-1234567890abcdef", "sk-1********************"], [maskApiKey, "abcd", "****"], [maskApiKey, "abcde", "abcd********************"],
    [maskSecret, "token-123456789", "toke************"], [maskSecret, "12345678", "****"], [maskSecret, "123456789", "1234************"],
  ])("%o(%s) → %s", (fn, value, shown) => {
    expect(fn(value)).toBe(shown);
  });

  it.each([
    ["ANTHROPIC_AUTH_TOKEN", "secret-value-123", "secr************"],
    ["auth", "abc", "****"],
    ["Bearer", "abcdefghijk", "abcd************"],
    ["x-api-key", "abcdefghijk", "abcd************"],
    ["Cookie", "session=abcdefgh", "sess************"],
    ["ANTHROPIC_BASE_URL", "https://u:hunter2hunter2@h/x?api_key=k-123456789&model=m", "https://u:hunt************@h/x?api_key=k-12************&model=m"],
    ["AUTHOR", "Jane Doe Writer", "Jane Doe Writer"],
  ])("config value %s", (key, value, shown) => {
    expect(maskConfigValue(key, value)).toBe(shown);
  });

  it("masks a Copilot provider's bearer token and key inside its configuration", () => {
    const shown = JSON.stringify(maskTree({ provider: { baseUrl: "https://api.example.com", bearerToken: "ghu_abcdefghijklmnop", apiKey: "k-abcdefghijkl" }, models: ["m1"] }));
    expect(shown).not.toContain("ghu_abcdefghijklmnop");
    expect(shown).not.toContain("k-abcdefghijkl");
    expect(shown).toContain("https://api.example.com");
    expect(shown).toContain("m1");
  });

  it("masks URL credentials: the user-info password and secret-named query values", () => {
    expect(maskUrlCredentials("https://user:pa55word-long@example.com/v1")).toBe("https://user:pa55************@example.com/v1");
    expect(maskUrlCredentials("https://x/v1?Token=abc&access_key=1234567890&q=1#frag")).toBe("https://x/v1?Token=****&access_key=1234************&q=1#frag");
    expect(maskUrlCredentials("https://user@example.com/?name=ok")).toBe("https://user@example.com/?name=ok");
    // In the path and the fragment too, with escaped names and equals signs.
    expect(maskUrlCredentials("https://x/v1/apiKey=sk-1234567890/y#token=abc")).toBe("https://x/v1/apiKey=sk-1************#token=****");
    expect(maskUrlCredentials("https://x/?next=a%26api%4Bey%3Dsk-1234567890%26n%3D1")).toBe("https://x/?next=a%26api%4Bey%3Dsk-1************");
  });

  it("masks the credential values of texts made from a link", () => {
    expect(maskLinkSecrets("Demo&apiKey=sk-1234567890 and usage_api_key=uk-1234567890&name=n")).toBe("Demo&apiKey=sk-1************ and usage_api_key=uk-1************&name=n");
    expect(maskLinkSecrets("monkey=banana&resource=provider")).toBe("monkey=****&resource=provider");
    expect(maskLinkSecrets("plain name")).toBe("plain name");
    const long = "a".repeat(200000);
    expect(maskLinkSecrets(`${long}&token=abcdefghijkl`)).toBe(`${long}&token=abcd************`);
  });

  it("masks every value under a secret TOML key at any depth", () => {
    const shown = maskToml('model = "gpt"\n[auth]\nOPENAI_API_KEY = "sk-abcdefghijklmnop"\n[model_providers.x]\nbase_url = "https://x"\nexperimental_bearer_token = "tok-abcdefghijkl"\n');
    expect(shown).not.toContain("sk-abcdefghijklmnop");
    expect(shown).not.toContain("tok-abcdefghijkl");
    expect(shown).toContain("sk-a************");
    expect(shown).toContain('base_url = "https://x"');
    // Text that is not TOML is masked line by line.
    const broken = maskToml('[[oops\napi_key = "sk-abcdefghijklmnop"\n');
    expect(broken).not.toContain("sk-abcdefghijklmnop");
  });
});

describe("Base64 for display", () => {
  const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
  it.each([
    ["standard", b64("héllo wörld"), "héllo wörld"],
    ["line breaks around", `\r\n${b64("abc")}\n`, "abc"],
    ["url-safe alphabet", b64("??>>").replace(/\+/g, "-").replace(/\//g, "_"), "??>>"],
    ["a space for +", b64("??>>").replace(/\+/g, " "), "??>>"],
    ["missing padding", b64("ab").replace(/=+$/, ""), "ab"],
    ["invalid UTF-8 replaced", btoa("\xff\xfeok"), "\ufffd\ufffdok"],
    ["not Base64 at all", "not base64!", "not base64!"],
  ])("%s", (_name, text, shown) => {
    expect(decodeBase64Display(text)).toBe(shown);
  });
});

describe("the switch and the request sent back", () => {
  it.each([
    [{ resource: "provider", app: "opencode" }, true],
    [{ resource: "provider", app: "opencode", enabled: false }, false],
    [{ app: "pi" }, true],
    [{ resource: "provider", app: "claude" }, false],
    [{ resource: "provider", app: "claude", enabled: true }, true],
    [{ resource: "prompt", app: "opencode" }, false],
  ])("%j starts %s", (r, on) => {
    expect(initialSwitch(r)).toBe(on);
  });

  it("sets enabled from the switch and puts the fetched icon in place of the address", () => {
    const r = { resource: "provider", name: "n", icon: "openai", iconUrl: "https://cdn.example.com/i.png", enabled: false };
    expect(importRequest(r, true, "data:image/png;base64,AAAA")).toEqual({ resource: "provider", name: "n", icon: "data:image/png;base64,AAAA", enabled: true });
    expect(importRequest(r, true, null)).toEqual({ ...r, enabled: true });
    expect(importRequest({ resource: "mcp", apps: "claude", enabled: true }, false, null)).toEqual({ resource: "mcp", apps: "claude", enabled: true });
    expect(importRequest({ resource: "prompt", app: "claude" }, true, null).enabled).toBe(true);
  });

  it("usage counts as on when the link says so, else with a script or a plan template", () => {
    expect(usageOn({ usageEnabled: false, usageScript: "x" })).toBe(false);
    expect(usageOn({ usageScript: "x" })).toBe(true);
    expect(usageOn({ endpoint: "https://api.z.ai/api/anthropic" })).toBe(true);
    expect(usageOn({ endpoint: "https://api.example.com" })).toBe(false);
  });
});

describe("pending links", () => {
  it("reads the request itself and the error form", () => {
    expect(readPending({ id: 1, link: { kind: "error", url: "tallowby://x", error: "bad" } })).toEqual({ id: 1, link: { kind: "error", error: "bad" } });
    expect(readPending({ id: 2, link: { kind: "import", request: { resource: "skill", repo: "a/b" } } })).toEqual({ id: 2, link: { kind: "request", request: { resource: "skill", repo: "a/b" } } });
    // The bare request of the earlier form, or an import without its request, is not a link.
    expect(readPending({ id: 5, link: { resource: "skill", repo: "a/b" } })).toBeNull();
    expect(readPending({ id: 6, link: { kind: "import" } })).toBeNull();
    expect(readPending(null)).toBeNull();
    expect(readPending({ id: 3, link: null })).toBeNull();
    expect(readPending({ id: "4", link: { resource: "mcp" } })).toBeNull();
  });
});

describe("the queue drain", () => {
  function ports(queue: unknown[]) {
    const log: string[] = [];
    let shown: number | null = null;
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    let first = true;
    return {
      log,
      release: () => release(),
      ports: {
        async peek() {
          log.push("peek");
          if (first) {
            first = false;
            await gate;
          }
          return queue[0] ?? null;
        },
        async ack(id: number) {
          log.push(`ack:${id}`);
          queue.shift();
        },
        async process(link: PendingLink) {
          log.push(`process:${link.kind}`);
          return true;
        },
        shownId: () => shown,
        setShownId: (id: number) => void (shown = id),
      },
    };
  }

  it("two events while a drain runs give one drain that goes round once more", async () => {
    const p = ports([{ id: 7, link: { kind: "import", request: { resource: "skill", repo: "a/b" } } }]);
    const drain = createDrainer(p.ports);
    const first = drain();
    const second = drain();
    const third = drain();
    await Promise.all([second, third]);
    expect(p.log).toEqual(["peek"]);  // the others only asked for another round
    p.release();
    await first;
    expect(p.log).toEqual(["peek", "process:request", "ack:7", "peek"]);
  });

  it("the link already shown is only acknowledged; a failure ends the drain and is logged", async () => {
    const onError = vi.fn();
    const queue: unknown[] = [{ id: 4, link: { kind: "error", error: "x" } }];
    let shown: number | null = 4;
    const acks: number[] = [];
    const drain = createDrainer({
      peek: async () => queue[0] ?? null,
      ack: async (id) => { acks.push(id); queue.shift(); },
      process: async () => { throw new Error("must not run"); },
      shownId: () => shown,
      setShownId: (id) => void (shown = id),
    }, onError);
    await drain();
    expect(acks).toEqual([4]);
    expect(onError).not.toHaveBeenCalled();

    const failing = createDrainer({
      peek: async () => { throw new Error("bridge down"); },
      ack: async () => {}, process: async () => true, shownId: () => null, setShownId: () => {},
    }, onError);
    await failing();
    expect(onError).toHaveBeenCalledTimes(1);
  });
});
