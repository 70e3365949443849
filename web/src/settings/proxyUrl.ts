// The global outbound proxy as one URL: splitting a stored URL into the address and the
// credentials of its user-info, and composing them back (percent-encoded).

export interface ProxyParts {
  address: string;
  username: string;
  password: string;
}

function decode(s: string) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function splitProxyUrl(stored: string | null | undefined): ProxyParts {
  const text = (stored ?? "").trim();
  if (text === "") return { address: "", username: "", password: "" };
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return { address: text, username: "", password: "" };
  }
  const username = decode(u.username);
  const password = decode(u.password);
  u.username = "";
  u.password = "";
  return { address: u.toString(), username, password };
}

export function composeProxyUrl({ address, username, password }: ProxyParts): string {
  const addr = address.trim();
  const user = username.trim();
  if (addr === "") return "";
  if (user === "") return addr;
  try {
    const u = new URL(addr);
    // The URL object percent-encodes what user-info cannot hold as is.
    u.username = encodeURIComponent(user);
    u.password = password ? encodeURIComponent(password) : "";
    return u.toString();
  } catch {
    const m = /^([A-Za-z][A-Za-z0-9+.-]*:\/\/)(.*)$/.exec(addr);
    if (!m) return addr;
    const info = password ? `${encodeURIComponent(user)}:${encodeURIComponent(password)}` : encodeURIComponent(user);
    return `${m[1]}${info}@${m[2]}`;
  }
}
