// Turning a failed command into the text shown to the user. The back end answers a failure
// with its display text as a JSON string, rarely with an object; both end up as plain text,
// which the views always render as text (never as markup).

function pick(o: Record<string, unknown>): string | undefined {
  for (const k of ["message", "error", "detail"]) {
    const v = o[k];
    if (typeof v === "string" && v.trim() !== "") return v;
  }
  return undefined;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  if (error && typeof error === "object") {
    const o = error as Record<string, unknown>;
    const direct = pick(o);
    if (direct !== undefined) return direct;
    const payload = o.payload;
    if (typeof payload === "string") return payload;
    if (payload && typeof payload === "object") return pick(payload as Record<string, unknown>) ?? "";
  }
  return "";
}

// Errors of the Pi-family tools and Kimi carry conditions the interface has friendlier texts
// for. Returns a key and its values, or null when the text is shown as it came.
export type MappedError = { key: string; values?: Record<string, string> } | null;

export function mapPiError(text: string): MappedError {
  const k = /omp\.errors\.[A-Za-z0-9_.]+/.exec(text);
  if (k) return { key: k[0] };
  if (
    ["models.json changed", "changed outside Tallowby", "no longer present in models.json", "another value now owns the key"].some(
      (s) => text.includes(s),
    )
  )
    return { key: "pi.provider.writeConflict" };
  if (text.includes("Pi provider") && text.includes("already exists")) return { key: "pi.form.providerKeyDuplicate" };
  return null;
}

export function mapKimiError(text: string): MappedError {
  if (text.includes("Select another default model in Kimi Code")) return { key: "kimi.error.defaultModelInUse" };
  if (text.includes("Update the secondary model selection in Kimi Code")) return { key: "kimi.error.secondaryModelInUse" };
  return null;
}

export function isNotImplemented(error: unknown): boolean {
  return errorText(error).startsWith("not implemented: ");
}
