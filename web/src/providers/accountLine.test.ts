import { describe, expect, it } from "vitest";
import type { Provider } from "../lib/api/types";
import { accountCardKind, accountLine } from "./accountLine";

const card = (over: Partial<Provider> & { meta?: any }): Provider => ({ id: "p", name: "Card", settingsConfig: {}, ...over }) as Provider;
const bound = (accountId: string, extra: Record<string, unknown> = {}) => ({ meta: { authBinding: { source: "managed_account", accountId }, ...extra } });
const ok = (accounts: any[], default_account_id: string | null = null) => ({ loading: false, error: false, status: { accounts, default_account_id } });

describe("account card kinds", () => {
  it.each([
    ["codebuddy", card({ category: "official" }), "codebuddy_oauth"],
    ["workbuddy", card({ category: "official" }), "workbuddy_account"],
    ["codex", card(bound("a")), "codex_oauth"],
    ["claude", card({ providerType: "codex_oauth" } as any), "codex_oauth"],
    ["grokbuild", card({ category: "official", ...bound("x") }), "xai_oauth"],
    ["grokbuild", card({ category: "official" }), null],
    ["claude", card({ category: "official", ...bound("c") }), "claude_official"],
    ["agy", card({ category: "official", ...bound("g") }), "agy_oauth"],
    ["codex", card({ meta: { providerType: "github_copilot" } }), "github_copilot"],
    ["claude", card({ category: "custom", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://x" } } }), null],
  ] as const)("%s card %# reads %s", (app, p, kind) => expect(accountCardKind(app, p)).toBe(kind));
});

describe("account lines", () => {
  const now = 1_800_000_000_000;
  it.each([
    // CodeBuddy: login and region, the re-sign-in mark, a failed list, a deleted or missing binding.
    ["codebuddy", card({ category: "official", ...bound("u1") }), "codebuddy_oauth", ok([{ id: "u1", login: "cb-user", github_domain: "www.codebuddy.cn", requires_reauth: true }]),
      { kind: "account", login: "cb-user", region: "cn", reauth: "authCenter.reauth" }],
    ["codebuddy", card({ category: "official", ...bound("u1") }), "codebuddy_oauth", { loading: false, error: true },
      { kind: "text", key: "authCenter.card.readFailed", values: { service: "CodeBuddy" } }],
    ["codebuddy", card({ category: "official", ...bound("gone") }), "codebuddy_oauth", ok([]), { kind: "text", key: "authCenter.card.deleted", choose: true }],
    ["workbuddy", card({ category: "official" }), "workbuddy_account", ok([]), { kind: "text", key: "authCenter.card.unbound", choose: true }],
    ["workbuddy", card({ category: "official", notes: "team seat" }), "workbuddy_account", ok([]), { kind: "notes", text: "team seat" }],
    ["workbuddy", card({ category: "official", ...bound("w") }), "workbuddy_account", ok([{ id: "w", login: "wb", account_kind: "Pro" }]), { kind: "account", login: "wb", extra: "Pro" }],
    // Codex: the default account without a binding, the generic label, notes first, a gone binding.
    ["codex", card({ name: "me@x", ...bound("") , meta: { authBinding: { source: "managed_account" } } }), "codex_oauth", ok([{ id: "a", login: "other@x" }, { id: "b", login: "me@x", plan: "plus" }], "b"),
      { kind: "account", login: "me@x", label: { key: "authCenter.card.openaiAccount" }, extra: "plus" }],
    ["codex", card({ name: "Work", notes: "note wins", ...bound("a") }), "codex_oauth", ok([{ id: "a", login: "x" }]), { kind: "notes", text: "note wins" }],
    ["codex", card({ name: "Work", ...bound("zzz") }), "codex_oauth", ok([{ id: "a", login: "x" }]), { kind: "text", key: "authCenter.card.unavailable", choose: true }],
    ["codex", card({ name: "Work", ...bound("a") }), "codex_oauth", { loading: false, error: true }, { kind: "text", key: "authCenter.card.detailsFailed" }],
    // Claude: an expired sign-in needs re-auth even when not flagged.
    ["claude", card({ category: "official", ...bound("c") }), "claude_official", ok([{ id: "c", login: "cl", login_expires_at: now / 1000 - 60 }]),
      { kind: "account", login: "cl", reauth: "authCenter.reauth" }],
    // Copilot elsewhere: the account, generic when the name holds the login, missing ones unavailable.
    ["codex", card({ name: "Copilot (octo)", meta: { providerType: "github_copilot", githubAccountId: "g" } }), "github_copilot", ok([{ id: "g", login: "octo" }]),
      { kind: "account", login: "octo", label: { key: "authCenter.card.githubAccount" } }],
    ["codex", card({ name: "Copilot", meta: { providerType: "github_copilot", githubAccountId: "gone" } }), "github_copilot", ok([{ id: "g", login: "octo" }]),
      { kind: "text", key: "authCenter.card.statusUnavailable", choose: true }],
  ] as const)("%s %# for %s", (app, p, kind, q, expected) => {
    expect(accountLine(app, p, kind, q as any, now)).toMatchObject(expected);
  });
});
