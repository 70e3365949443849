// Model fetching: the format id sent to the back end and the texts its failures map onto.

export function fetchFormat(app: string, apiFormat: string | undefined, apiKeyField: string | undefined): string | undefined {
  if (apiFormat === "gemini_native") return "google-generative-ai";
  if (app === "claude" && (apiFormat ?? "anthropic") === "anthropic" && apiKeyField === "ANTHROPIC_API_KEY") return "anthropic-messages";
  return apiFormat;
}

export function fetchErrorKey(text: string): string {
  if (["HTTP 401", "HTTP 403", "API_KEY_INVALID"].some((s) => text.includes(s))) return "providerForm.models.invalidKey";
  if (["All candidates failed", "HTTP 404", "HTTP 405"].some((s) => text.includes(s))) return "providerForm.models.noEndpoint";
  if (/timeout|timed out/i.test(text)) return "providerForm.models.timeout";
  if (text.includes("Failed to parse")) return "providerForm.models.unsupported";
  return "providerForm.models.failed";
}

export function fetchPrerequisite(endpoint: string, key: string): string | null {
  const e = endpoint.trim() === "", k = key.trim() === "";
  if (e && k) return "providerForm.models.needBoth";
  if (k) return "providerForm.models.needKey";
  if (e) return "providerForm.models.needEndpoint";
  return null;
}
