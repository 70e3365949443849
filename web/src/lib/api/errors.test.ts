import { describe, expect, it } from "vitest";
import { errorText, mapKimiError, mapPiError } from "./errors";

describe("error text", () => {
  it.each([
    ["a string as it is", "供应商不存在", "供应商不存在"],
    ["an object's message", { message: "boom", error: "other" }, "boom"],
    ["a blank message gives way to error", { message: "  ", error: "the error" }, "the error"],
    ["detail when nothing else", { detail: "the detail" }, "the detail"],
    ["a string payload", { payload: "from payload" }, "from payload"],
    ["a payload object's fields", { payload: { detail: "deep" } }, "deep"],
    ["nothing usable", { code: 3 }, ""],
    ["null", null, ""],
  ])("%s", (_n, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });

  it.each([
    ["x omp.errors.keyTaken y", "omp.errors.keyTaken"],
    ["models.json changed on disk", "pi.provider.writeConflict"],
    ["Pi provider foo already exists", "pi.form.providerKeyDuplicate"],
    ["something else", null],
  ])("maps the Pi error %s", (text, key) => {
    expect(mapPiError(text)?.key ?? null).toBe(key);
  });

  it("maps the Kimi default-model error", () => {
    expect(mapKimiError("x. Select another default model in Kimi Code.")?.key).toBe("kimi.error.defaultModelInUse");
  });
});
