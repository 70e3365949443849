import { describe, expect, it } from "vitest";
import { loadTranscript, readBlockContent, type Chunk } from "./transcript";

const m = (content: string) => ({ role: "user" as const, content });

describe("transcript loading", () => {
  it("applies message chunks from their start and finishes on done after the command returns", async () => {
    const seen: number[] = [];
    let push: (c: Chunk) => void = () => {};
    const result = loadTranscript(
      {
        stream: async (onChunk) => {
          push = onChunk;
          onChunk({ type: "header", total: 3 });
          onChunk({ type: "messages", start: 0, messages: [m("a"), m("b")] });
          onChunk({ type: "messages", start: 1, messages: [m("B"), m("c")] });
        },
        full: async () => { throw "unused"; },
        waitMs: 10_000,
      },
      (p) => seen.push(p.messages.length),
    );
    await Promise.resolve();
    setTimeout(() => push({ type: "done" }), 0);
    expect((await result).map((x) => x.content)).toEqual(["a", "B", "c"]);
    expect(seen).toEqual([0, 2, 3]);
  });

  it("uses the full read when the stream fails before any chunk, and fails after one", async () => {
    const full = async () => [m("whole")];
    expect(await loadTranscript({ stream: async () => { throw "no stream"; }, full })).toEqual([m("whole")]);
    await expect(loadTranscript({ stream: async (c) => { c({ type: "header", total: 1 }); throw "broken"; }, full })).rejects.toBe("broken");
    await expect(loadTranscript({ stream: async (c) => c({ type: "error", message: "bad file" }), full })).rejects.toBe("bad file");
  });

  it("treats the transcript as complete when done never comes", async () => {
    const r = await loadTranscript({ stream: async (c) => c({ type: "messages", start: 0, messages: [m("x")] }), full: async () => [], waitMs: 5 });
    expect(r).toEqual([m("x")]);
  });

  it("reads block pages up to 2 MB", async () => {
    const offsets: number[] = [];
    const page = "x".repeat(524_288);
    const r = await readBlockContent(async (offset) => {
      offsets.push(offset);
      return { text: page, truncated: true, nextOffset: offset + page.length };
    });
    expect(offsets).toEqual([0, 524_288, 1_048_576, 1_572_864]);
    expect(r.tooLarge).toBe(true);
    const small = await readBlockContent(async () => ({ text: "short", truncated: false }));
    expect(small).toEqual({ text: "short", tooLarge: false });
  });
});
