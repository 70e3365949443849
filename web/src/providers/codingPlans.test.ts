import { describe, expect, it } from "vitest";
import { codingPlanVendorOf } from "./codingPlans";

describe("coding-plan vendor of an API address", () => {
  it.each([
    // host rules: any subdomain, never a longer label glued to the domain
    ["https://open.bigmodel.cn/api/anthropic", "zhipu"],
    ["https://bigmodel.cn", "zhipu"],
    ["https://notbigmodel.cn/api", null],
    ["https://bigmodel.cn.example.com/api", null],
    ["https://api.z.ai/api/anthropic", "zhipu"],
    ["https://api.minimaxi.com/anthropic", "minimax"],
    ["https://api.minimax.io/v1", "minimax"],
    ["https://zenmux.ai/api/anthropic", "zenmux"],
    ["https://ollama.com", "ollama_cloud"],
    ["https://token-plan-cn.xiaomimimo.com/anthropic", "mimo"],
    ["https://api.xiaomimimo.com/anthropic", null],
    // optional scheme, user part, port; case and blanks ignored
    ["api.z.ai/api/anthropic", "zhipu"],
    ["  HTTPS://USER:PW@Open.BigModel.CN:8443/API  ", "zhipu"],
    ["http://api.z.ai:80", "zhipu"],
    ["https://evil.example/@api.z.ai", null],
    ["https://api.z.ai@evil.example/", null],
    // path prefixes
    ["https://api.kimi.com/coding/v1", "kimi"],
    ["https://api.kimi.com/codingplan", "kimi"],
    ["https://api.kimi.com/v1", null],
    ["https://api.kimi.com?x=/coding", null],
    ["https://ark.cn-beijing.volces.com/api/coding/v3", "volcengine"],
    ["HTTPS://ARK.CN-BEIJING.VOLCES.COM/API/PLAN", "volcengine"],
    ["https://ark.cn-beijing.volces.com/api/v3", null],
    ["https://opencode.ai/zen/go/v1", "opencode_go"],
    ["https://opencode.ai/zen/v1", null],
    ["https://api.commandcode.ai/provider", "command_code"],
    ["https://api.commandcode.ai/provider/v1", "command_code"],
    ["https://api.commandcode.ai/providers", null],
    // nothing to match
    ["", null],
    ["not a url", null],
    ["https://", null],
  ])("%s → %s", (url, vendor) => {
    expect(codingPlanVendorOf(url)).toBe(vendor);
  });
});
