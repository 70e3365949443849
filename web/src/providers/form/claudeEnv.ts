// How the Claude section's fields map onto the card's `env`: endpoint and key, the auth
// variable, the model-mapping roles and the aggregation model rows.

export type AuthField = "ANTHROPIC_AUTH_TOKEN" | "ANTHROPIC_API_KEY";
export type Env = Record<string, unknown>;

export function authFieldOf(env: Env | undefined, stored?: string): AuthField {
  if (stored === "ANTHROPIC_API_KEY" || stored === "ANTHROPIC_AUTH_TOKEN") return stored;
  if (env && typeof env.ANTHROPIC_API_KEY === "string" && env.ANTHROPIC_AUTH_TOKEN === undefined) return "ANTHROPIC_API_KEY";
  return "ANTHROPIC_AUTH_TOKEN";
}

function setOrDelete(env: Env, key: string, value: string) {
  if (value === "") delete env[key];
  else env[key] = value;
}

export function withEndpoint(env: Env, url: string): Env {
  const next = { ...env };
  setOrDelete(next, "ANTHROPIC_BASE_URL", url.trim());
  return next;
}

export function withKey(env: Env, field: AuthField, key: string): Env {
  const next = { ...env };
  setOrDelete(next, field, key);
  return next;
}

// Changing the auth field carries an existing value over to the new variable.
export function withAuthField(env: Env, from: AuthField, to: AuthField): Env {
  if (from === to) return env;
  const next = { ...env };
  if (from in next) {
    const v = next[from];
    delete next[from];
    if (typeof v === "string" && v !== "") next[to] = v;
  }
  return next;
}

export type Role = "main" | "sonnet" | "opus" | "haiku" | "fable" | "subagent";
export const ROLE_VARS: Record<Role, string> = {
  main: "ANTHROPIC_MODEL",
  sonnet: "ANTHROPIC_DEFAULT_SONNET_MODEL",
  opus: "ANTHROPIC_DEFAULT_OPUS_MODEL",
  haiku: "ANTHROPIC_DEFAULT_HAIKU_MODEL",
  fable: "ANTHROPIC_DEFAULT_FABLE_MODEL",
  subagent: "CLAUDE_CODE_SUBAGENT_MODEL",
};
const NAMED_ROLES = new Set<Role>(["sonnet", "opus", "haiku", "fable"]);

// Writes one role's model (and, for the four tiers, its display name into "<VAR>_NAME"). An
// empty field deletes its variable; the legacy small-fast variable goes whenever a model changes.
export function withRoleModel(env: Env, role: Role, model: string, displayName?: string): Env {
  const next = { ...env };
  const v = ROLE_VARS[role];
  setOrDelete(next, v, model.trim());
  if (NAMED_ROLES.has(role) && displayName !== undefined) setOrDelete(next, `${v}_NAME`, displayName.trim());
  delete next.ANTHROPIC_SMALL_FAST_MODEL;
  return next;
}

const ONE_M = /\[1m\]\s*$/i;
export function declaresOneM(model: string): boolean {
  return ONE_M.test(model);
}

export interface StackRow {
  model: string;
  displayName?: string;
  oneM?: boolean;
}

// Trims rows, moves a trailing "[1m]" into the flag, drops empty rows and merges rows naming the
// same model (1M kept when any row had it; the first non-empty display name wins).
export function normaliseStackRows(rows: StackRow[]): StackRow[] {
  const out: StackRow[] = [];
  const at = new Map<string, number>();
  for (const r of rows) {
    let model = (r.model ?? "").trim();
    let oneM = !!r.oneM;
    if (ONE_M.test(model)) {
      model = model.replace(ONE_M, "").trim();
      oneM = true;
    }
    if (model === "") continue;
    const name = (r.displayName ?? "").trim();
    const i = at.get(model);
    if (i === undefined) {
      at.set(model, out.length);
      out.push({ model, ...(name ? { displayName: name } : {}), oneM });
    } else {
      const prev = out[i];
      prev.oneM = prev.oneM || oneM;
      if (!prev.displayName && name) prev.displayName = name;
    }
  }
  return out;
}
