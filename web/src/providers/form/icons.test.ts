// Icon upload rules: accepted files, the 96 × 96 layout and the checks on the resulting PNG.
import { describe, expect, it } from "vitest";
import { cornersOpaque, fileProblem, iconLayout, imageType, pngSize, resultAcceptable } from "./icons";

function png(width: number, height: number, pad = 0): string {
  const b = new Uint8Array(33 + pad);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(b.buffer).setUint32(16, width);
  new DataView(b.buffer).setUint32(20, height);
  return `data:image/png;base64,${btoa(String.fromCharCode(...b))}`;
}

describe("icon files", () => {
  it.each([
    ["image/png", "a.png", 10, null],
    ["", "logo.JPEG", 10, null],
    ["", "logo.svg", 10, null],
    ["image/gif", "a.gif", 10, "unsupported"],
    ["", "noext", 10, "unsupported"],
    ["image/webp", "a.webp", 2 * 1024 * 1024, null],
    ["image/webp", "a.webp", 2 * 1024 * 1024 + 1, "tooLarge"],
  ])("%j %j of %i bytes", (type, name, size, problem) => {
    expect(fileProblem(type, name, size)).toBe(problem);
  });
  it("the type comes from the file's type, else its extension", () => {
    expect(imageType("application/octet-stream", "x.webp")).toBe("image/webp");
  });
});

describe("icon layout", () => {
  it("a 300 × 300 opaque square fills the canvas", () => {
    expect(iconLayout(300, 300, true)).toEqual({ sx: 0, sy: 0, sw: 300, sh: 300, dx: 0, dy: 0, dw: 96, dh: 96 });
  });
  it("a nearly square opaque image is cropped to its centred square", () => {
    expect(iconLayout(320, 300, true)).toMatchObject({ sx: 10, sy: 0, sw: 300, sh: 300, dw: 96 });
  });
  it.each([
    ["a 400 × 100 logo", 400, 100, true, { dx: 15, dw: 66, dh: 16.5, dy: 39.75 }],
    ["a square with transparent corners", 300, 300, false, { dx: 15, dy: 15, dw: 66, dh: 66 }],
  ])("%s is centred in a 66 px box", (_n, w, h, opaque, expected) => {
    expect(iconLayout(w, h, opaque)).toMatchObject(expected);
  });
  it("corners are read one pixel inside", () => {
    const w = 4, h = 4;
    const data = new Uint8ClampedArray(w * h * 4).fill(255);
    data[3] = 0; // the outermost corner pixel does not count
    expect(cornersOpaque(data, w, h)).toBe(true);
    data[(1 * w + 2) * 4 + 3] = 249;
    expect(cornersOpaque(data, w, h)).toBe(false);
  });
});

describe("icon results", () => {
  it.each([
    [png(96, 96), true],
    [png(256, 1), true],
    [png(257, 96), false],
    [png(0, 96), false],
    ["data:image/jpeg;base64,AAAA", false],
    ["data:image/png;base64,AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false],
  ])("%#", (url, ok) => {
    expect(resultAcceptable(url)).toBe(ok);
  });
  it("new results stop at 64 KiB; stored ones are accepted up to the larger limit", () => {
    const big = png(96, 96, 60 * 1024);
    expect(big.length).toBeGreaterThan(64 * 1024);
    expect(resultAcceptable(big)).toBe(false);
    expect(resultAcceptable(big, true)).toBe(true);
    expect(pngSize(big)).toEqual({ width: 96, height: 96 });
  });
});
