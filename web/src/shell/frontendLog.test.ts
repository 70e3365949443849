import { describe, expect, it } from "vitest";
import { buildLogEntry, maskSecrets, preparePart, serializeThrown } from "./frontendLog";

describe("masking", () => {
  it.each([
    ["query values", "GET https://h/p?key=abc&x=1", "GET https://h/p?key=[REDACTED]&x=[REDACTED]"],
    ["user information", "https://user:pw@host/p", "https://[REDACTED]@host/p"],
    ["quoted key values", '{"apiKey": "abcdef", "name": "n"}', '{"apiKey": "[REDACTED]", "name": "n"}'],
    ["unquoted key values", "password=hunter2 next", "password=[REDACTED] next"],
    ["array values of keys", '"tokens": ["a","b"]', '"tokens": [REDACTED]'],
    ["header lines", "Authorization: Bearer abc.def\nok", "Authorization: [REDACTED]\nok"],
    ["scheme credentials", "used Bearer abcdef123 here", "used Bearer [REDACTED] here"],
    ["sk keys", "key sk-ant-abcdef1234", "key [REDACTED]"],
    ["Google keys", "AIzaSyA12345678", "[REDACTED]"],
    ["GitHub tokens", "ghp_abcdef123 github_pat_11AAbb", "[REDACTED] [REDACTED]"],
    ["Slack tokens", "xoxb-123456-abc", "[REDACTED]"],
    ["Google access tokens", "ya29.a0Abcdef", "[REDACTED]"],
    ["AWS keys", "AKIAABCDEFGHIJKL", "[REDACTED]"],
    ["JSON web tokens", "eyJhbGciOi.eyJzdWIi.sig_nature", "[REDACTED]"],
    ["short look-alikes stay", "sk-abc and ghp_x", "sk-abc and ghp_x"],
  ])("%s", (_n, input, expected) => {
    expect(maskSecrets(input)).toBe(expected);
  });

  it("masks before cutting, so a secret across the cut leaves no part behind", () => {
    // Cut first, only "sk-aa" would remain: too short for the key pattern, so it would leak.
    const secret = "sk-" + "a".repeat(40);
    const text = "x".repeat(15_994) + " " + secret;
    const part = preparePart(text);
    expect(part).not.toContain("sk-");
    expect(part.endsWith("[input truncated]")).toBe(true);
  });

  it("limits the whole entry", () => {
    const entry = buildLogEntry("window.error", new Error("m".repeat(20_000)));
    expect(entry.length).toBe(12_000 + "[truncated]".length);
    expect(entry.startsWith("[frontend] window.error\nError: mmm")).toBe(true);
  });

  it("serialises thrown objects bounded, without credentials, getters or cycles", () => {
    const o: any = { apiKeys: "x", nested: { a: { b: { c: { d: 1 } } } }, long: "token1234567890token1234567890abcd" };
    o.self = o;
    Object.defineProperty(o, "lazy", { get: () => "never", enumerable: true });
    const s = JSON.parse(serializeThrown(o));
    expect(s.apiKeys).toBe("[REDACTED]");
    expect(s.self).toBe("[Circular]");
    expect(s.lazy).toBe("[Getter omitted]");
    expect(s.long).toBe("[REDACTED]");
    expect(s.nested.a.b.c).toBe("[Object]");
  });

  it("re-serialises an error whose message is JSON", () => {
    const entry = buildLogEntry("ctx", new Error(JSON.stringify({ token: "abc", reason: "r" })));
    expect(entry).toContain('"token":"[REDACTED]"');
    expect(entry).toContain('"reason":"r"');
  });
});
