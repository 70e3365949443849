// Checks of the routing service's addresses: the listen address and port, and the address
// clients are told to connect to.

const DOTTED = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

function isIpv6(v: string): boolean {
  try {
    return new URL(`http://[${v.replace(/^\[|\]$/g, "")}]/`).hostname.startsWith("[");
  } catch {
    return false;
  }
}

export function isValidListenAddress(value: string): boolean {
  const v = value.trim();
  if (v === "localhost" || v === "0.0.0.0") return true;
  const m = DOTTED.exec(v);
  if (m) return m.slice(1).every((g) => Number(g) <= 255);
  return v.includes(":") && isIpv6(v);
}

export function isValidListenPort(value: string): boolean {
  const v = value.trim();
  if (!/^\d+$/.test(v)) return false;
  const n = Number(v);
  return n >= 1024 && n <= 65535;
}

// "localhost" is stored as the loopback address it stands for.
export function listenAddressToSend(value: string): string {
  const v = value.trim();
  return v === "localhost" ? "127.0.0.1" : v;
}

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/i;

export function isValidClientHost(value: string): boolean {
  const v = value.trim();
  if (v === "") return true;
  if (v === "0.0.0.0" || v === "::") return false;
  if (/^[\d.]+$/.test(v) || v.includes(":")) return isValidListenAddress(v);
  if (v.length > 253) return false;
  return v.split(".").every((l) => LABEL.test(l));
}

// The placeholder of the connection address: a wildcard listen address reads as loopback.
export function clientHostPlaceholder(listen: string): string {
  if (listen === "0.0.0.0") return "127.0.0.1";
  if (listen === "::") return "::1";
  return listen;
}

export function formatUptime(seconds: number): { hours: number; minutes: number } {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return { hours: Math.floor(s / 3600), minutes: Math.floor((s % 3600) / 60) };
}
