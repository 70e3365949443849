// A lint rule over the interface's sources: an effect callback returns nothing or a clean-up
// function. React calls whatever an effect returns when the component leaves, so an arrow that
// returns a call's value by accident (a Promise from `scrollTo`, a boolean, a count) takes the
// whole window down with "is not a function" the moment the user moves on. The rule is syntactic:
// an arrow with an expression body may only return a function or `void`; anything else is written
// as a block, where a `return` is a clean-up the author meant.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { parse } from "@babel/parser";
import { describe, expect, it } from "vitest";

const EFFECTS = new Set(["useEffect", "useLayoutEffect", "useInsertionEffect"]);
const root = join(import.meta.dirname, "..");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

type Node = { type: string; [key: string]: unknown };
const isNode = (v: unknown): v is Node => !!v && typeof v === "object" && typeof (v as Node).type === "string";

function calleeName(callee: Node): string | null {
  if (callee.type === "Identifier") return callee.name as string;
  if (callee.type === "MemberExpression" && isNode(callee.property) && callee.property.type === "Identifier") return callee.property.name as string;
  return null;
}

// An expression body that is fine as an effect's return value: a clean-up function or nothing.
function returnsNothingOrFunction(body: Node): boolean {
  if (body.type === "ArrowFunctionExpression" || body.type === "FunctionExpression") return true;
  if (body.type === "UnaryExpression" && body.operator === "void") return true;
  if (body.type === "Identifier" && body.name === "undefined") return true;
  return false;
}

// "file:line" of each effect whose callback is an arrow returning some other value.
function effectReturnProblems(code: string, file: string): string[] {
  const ast = parse(code, { sourceType: "module", plugins: ["typescript", "jsx"] });
  const out: string[] = [];
  const walk = (node: unknown) => {
    if (Array.isArray(node)) { node.forEach(walk); return; }
    if (!isNode(node)) return;
    if (node.type === "CallExpression" && isNode(node.callee)) {
      const name = calleeName(node.callee);
      const first = (node.arguments as unknown[])[0];
      if (name && EFFECTS.has(name) && isNode(first) && first.type === "ArrowFunctionExpression"
          && isNode(first.body) && first.body.type !== "BlockStatement" && !returnsNothingOrFunction(first.body)) {
        const loc = first.loc as { start: { line: number } };
        out.push(`${file}:${loc.start.line}`);
      }
    }
    for (const key of Object.keys(node)) {
      if (key !== "loc" && key !== "start" && key !== "end" && key !== "extra") walk(node[key]);
    }
  };
  walk(ast.program);
  return out;
}

describe("effect callbacks", () => {
  it("the rule tells the accidental return from the meant ones", () => {
    const code = [
      "useEffect(() => el.scrollTo({ top: 0 }), [p]);",
      "React.useLayoutEffect(() => setN(1));",
      "useEffect(() => (on ? subscribe() : undefined), [on]);",
      "useEffect(() => () => off(), []);",
      "useEffect(() => void load(), []);",
      "useEffect(() => { setN(1); }, []);",
      "useEffect(() => { return subscribe(tick); }, []);",
      "useMemo(() => compute(), []);",
    ].join("\n");
    expect(effectReturnProblems(code, "x.tsx")).toEqual(["x.tsx:1", "x.tsx:2", "x.tsx:3"]);
  });

  it("no effect in the interface returns a value that is not a clean-up", () => {
    const problems = sources(root).flatMap((path) => effectReturnProblems(readFileSync(path, "utf8"), relative(root, path)));
    expect(problems).toEqual([]);
  });
});
