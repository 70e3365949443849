import { describe, expect, it } from "vitest";
import { migrateProvider, migrateUrl } from "./migration";

const cfg = { formerHost: "old.example", apiOrigin: "https://api.new.example", webOrigin: "https://new.example" };

describe("former-site addresses", () => {
  it.each([
    ["https://old.example/v1", "api", "https://api.new.example/v1"],
    ["http://api.old.example:443/group/x?y=1#z", "api", "https://api.new.example/group/x?y=1#z"],
    ["https://OLD.example", "web", "https://new.example"],
    ["https://api.old.example/dash", "web", "https://api.new.example/dash"],
    ["https://old.example?ref=1", "web", "https://new.example?ref=1"],
    ["https://old.example:8443/v1", "api", null],
    ["https://old.example.evil.test/v1", "api", null],
    ["https://www.old.example/v1", "api", null],
    ["ftp://old.example/v1", "api", null],
    ["https://old.example\\@evil.test/v1", "api", null],
    [undefined, "api", null],
  ] as const)("%s (%s) → %s", (url, kind, expected) => {
    expect(migrateUrl(url, cfg, kind)).toBe(expected);
  });
});

describe("card migration", () => {
  it("moves a Codex card's base_url, website, usage script and endpoints; key and model stay", () => {
    const p = {
      id: "c", name: "Relay",
      websiteUrl: "https://old.example/console",
      settingsConfig: { auth: { OPENAI_API_KEY: "sk-x" }, config: 'model = "m"\n[model_providers.r]\nbase_url = "https://api.old.example/g/v1"\nwire_api = "responses"\n' },
      meta: { usage_script: { baseUrl: "https://old.example", enabled: true }, custom_endpoints: { "https://old.example/alt": { url: "https://old.example/alt", addedAt: 1 }, "https://other.test": { url: "https://other.test" } } },
    };
    const out = migrateProvider("codex", p, cfg)!;
    expect(out.settingsConfig!.config).toBe('model = "m"\n[model_providers.r]\nbase_url = "https://api.new.example/g/v1"\nwire_api = "responses"\n');
    expect(out.settingsConfig!.auth).toEqual({ OPENAI_API_KEY: "sk-x" });
    expect(out.websiteUrl).toBe("https://new.example/console");
    expect(out.meta!.usage_script.baseUrl).toBe("https://api.new.example");
    expect(Object.keys(out.meta!.custom_endpoints)).toEqual(["https://api.new.example/alt", "https://other.test"]);
    expect(p.meta.usage_script.baseUrl).toBe("https://old.example");
  });

  it("offers nothing for other sites, other tools, or a build without the addresses", () => {
    const claude = { id: "a", name: "A", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://old.example" } } };
    expect(migrateProvider("claude", claude, cfg)!.settingsConfig!.env.ANTHROPIC_BASE_URL).toBe("https://api.new.example");
    expect(migrateProvider("gemini", claude, cfg)).toBeNull();
    expect(migrateProvider("claude", claude, null)).toBeNull();
    expect(migrateProvider("claude", { id: "b", name: "B", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://x.test" } } }, cfg)).toBeNull();
  });
});
