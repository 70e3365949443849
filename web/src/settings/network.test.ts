import { describe, expect, it } from "vitest";
import { failoverFormValues, checkFailoverForm } from "../providers/modeLogic";
import { clientHostPlaceholder, formatUptime, isValidClientHost, isValidListenAddress, isValidListenPort, listenAddressToSend } from "./addresses";
import { composeProxyUrl, splitProxyUrl } from "./proxyUrl";

describe("routing addresses", () => {
  it.each([
    ["127.0.0.1", true], ["0.0.0.0", true], ["localhost", true], ["::1", true], ["[::1]", true], ["::", true],
    ["256.1.1.1", false], ["1.2.3", false], ["1234.1.1.1", false], ["example.com", false], ["fe80::zz", false], ["", false],
  ])("listen address %j is %s", (v, ok) => expect(isValidListenAddress(v)).toBe(ok));

  it.each([["1024", true], ["65535", true], ["15721", true], ["1023", false], ["65536", false], ["80a", false], ["", false], ["-2000", false]])(
    "listen port %j is %s", (v, ok) => expect(isValidListenPort(v)).toBe(ok));

  it("localhost is sent as loopback", () => expect(listenAddressToSend(" localhost ")).toBe("127.0.0.1"));

  it.each([
    ["", true], ["0.0.0.0", false], ["::", false], ["192.168.1.20", true], ["300.1.1.1", false], ["::1", true],
    ["host.docker.internal", true], ["My-Box", true], ["-bad.example", false], ["bad-.example", false], ["a..b", false],
    ["a".repeat(64), false], ["under_score", false],
  ])("connection address %j is %s", (v, ok) => expect(isValidClientHost(v)).toBe(ok));

  it("a wildcard listen address shows loopback as the connection placeholder", () => {
    expect(clientHostPlaceholder("0.0.0.0")).toBe("127.0.0.1");
    expect(clientHostPlaceholder("::")).toBe("::1");
    expect(clientHostPlaceholder("10.0.0.2")).toBe("10.0.0.2");
  });

  it.each([[0, 0, 0], [59, 0, 0], [3599, 0, 59], [3600, 1, 0], [7384, 2, 3], [-5, 0, 0]])("%d s of uptime is %d h %d min", (s, h, m) =>
    expect(formatUptime(s)).toEqual({ hours: h, minutes: m }));
});

describe("failover ranges", () => {
  const label = (k: string) => k;
  const base = failoverFormValues(null);
  it.each([
    ["maxRetries", "-1", "maxRetries: 0-10"],
    ["streamingFirstByteTimeout", "7.5", "streamingFirstByteTimeout: 1-120"],
    ["maxRetries", "3x", "maxRetries: 0-10"],
  ])("%s of %j blocks the save", (key, value, named) => {
    const r = checkFailoverForm({ ...base, [key]: value }, label, null, "claude");
    expect(r.config).toBeUndefined();
    expect(r.outOfRange).toEqual([named]);
  });

  it("an idle timeout of 30 is accepted and an error rate of 55 is sent as 0.55", () => {
    const r = checkFailoverForm({ ...base, streamingIdleTimeout: "30", circuitErrorRateThreshold: "55" }, label, { enabled: true }, "codex");
    expect(r.config).toMatchObject({ appType: "codex", enabled: true, streamingIdleTimeout: 30, circuitErrorRateThreshold: 0.55 });
  });

  it("a loaded 0.333 shows as 33", () => expect(failoverFormValues({ circuitErrorRateThreshold: 0.333 }).circuitErrorRateThreshold).toBe("33"));
});

describe("the outbound proxy URL", () => {
  it("a user name with a space and a password with @ are percent-encoded into the user-info", () => {
    const url = composeProxyUrl({ address: "http://127.0.0.1:7890", username: " ann lee ", password: "p@ss" });
    expect(url).toBe("http://ann%20lee:p%40ss@127.0.0.1:7890/");
    expect(splitProxyUrl(url)).toEqual({ address: "http://127.0.0.1:7890/", username: "ann lee", password: "p@ss" });
  });

  it.each([
    ["no address", { address: "", username: "u", password: "p" }, ""],
    ["no user name: as typed", { address: "socks5://127.0.0.1:1080", username: "", password: "p" }, "socks5://127.0.0.1:1080"],
    ["a user without a password", { address: "http://h:1", username: "u", password: "" }, "http://u@h:1/"],
    ["an address the parser refuses, with a scheme", { address: "http://bad host:1", username: "u", password: "p w" }, "http://u:p%20w@bad host:1"],
    ["an address without a scheme: as typed", { address: "127.0.0.1:7890", username: "u", password: "p" }, "127.0.0.1:7890"],
  ])("%s", (_n, parts, expected) => expect(composeProxyUrl(parts)).toBe(expected));

  it.each([
    ["http://127.0.0.1:7890", { address: "http://127.0.0.1:7890/", username: "", password: "" }],
    ["not a url", { address: "not a url", username: "", password: "" }],
    ["", { address: "", username: "", password: "" }],
  ])("stored %j splits into %o", (stored, parts) => expect(splitProxyUrl(stored)).toEqual(parts));
});
