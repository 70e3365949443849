// Builds a command wrapper from its argument keys. Positional arguments map onto the keys in
// order. "key?" is sent only when the caller gave a value; "key~" is sent as null when the
// value is absent or an empty string. Every other key is always sent (undefined becomes
// null, so the back end sees the key).
import { invoke } from "../../shell/bridge";

export type Wrapper<R = any> = ((...args: any[]) => Promise<R>) & {
  readonly command: string;
  readonly keys: readonly string[];
};

export function buildArgs(keys: readonly string[], values: readonly unknown[]) {
  const args: Record<string, unknown> = {};
  keys.forEach((spec, i) => {
    const v = values[i];
    if (spec.endsWith("?")) {
      if (v !== undefined && v !== null) args[spec.slice(0, -1)] = v;
    } else if (spec.endsWith("~")) {
      args[spec.slice(0, -1)] = v === undefined || v === null || v === "" ? null : v;
    } else {
      args[spec] = v === undefined ? null : v;
    }
  });
  return args;
}

export function bind<R = any>(command: string, keys: readonly string[]): Wrapper<R> {
  const fn = ((...values: unknown[]) =>
    keys.length === 0 ? invoke<R>(command) : invoke<R>(command, buildArgs(keys, values))) as Wrapper<R>;
  Object.defineProperties(fn, { command: { value: command }, keys: { value: keys } });
  return fn;
}
