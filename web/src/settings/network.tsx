// The Network section: the global outbound proxy (address and credentials, save, test, scan)
// and the IP diagnostic.
import i18n from "../i18n";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";
import { Group, Select } from "./controls";
import { composeProxyUrl, splitProxyUrl, type ProxyParts } from "./proxyUrl";

const URL_KEY = ["globalProxyUrl"];

function OutboundProxy() {
  const { t } = useTranslation();
  const n = (k: string, v?: Record<string, unknown>) => t(`settings.network.${k}`, v);
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: URL_KEY, queryFn: () => invoke<string>("get_global_proxy_url"), staleTime: 30_000 });
  const [parts, setParts] = useState<ProxyParts>({ address: "", username: "", password: "" });
  const [edited, setEdited] = useState(false);
  const [show, setShow] = useState(false);
  const [found, setFound] = useState<string[]>([]);
  const [busy, setBusy] = useState<"" | "test" | "scan" | "save">("");
  useEffect(() => {
    if (!edited && stored.isSuccess) setParts(splitProxyUrl(stored.data));
    // Edits win over a reload until they are saved.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored.data, stored.isSuccess]);
  const url = composeProxyUrl(parts);
  const edit = (p: Partial<ProxyParts>) => {
    setParts((x) => ({ ...x, ...p }));
    setEdited(true);
  };
  const save = async () => {
    setBusy("save");
    try {
      await invoke("set_global_proxy_url", { url });
      toast.success(n("saved"));
      setEdited(false);
      await qc.invalidateQueries({ queryKey: URL_KEY });
      await qc.invalidateQueries({ queryKey: ["upstreamProxyStatus"] });
    } catch (e) {
      toast.error(n("saveFailed", { error: errorText(e) }));
    } finally {
      setBusy("");
    }
  };
  const test = async () => {
    setBusy("test");
    try {
      const r = await invoke<{ success?: boolean; latencyMs?: number; error?: string }>("test_proxy_url", { url });
      if (r?.success) toast.success(n("connected", { latency: r.latencyMs ?? 0 }));
      else toast.error(n("connectFailed", { error: r?.error ?? "" }));
    } catch (e) {
      toast.error(n("connectFailed", { error: errorText(e) }));
    } finally {
      setBusy("");
    }
  };
  const scan = async () => {
    setBusy("scan");
    try {
      const r = await invoke<{ url: string }[]>("scan_local_proxies");
      setFound((r ?? []).map((x) => x.url).filter((x) => typeof x === "string"));
    } catch (e) {
      toast.error(n("scanFailed", { error: errorText(e) }));
    } finally {
      setBusy("");
    }
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Enter" && edited) void save();
  };
  const any = parts.address !== "" || parts.username !== "" || parts.password !== "";
  return (
    <Group title={n("outbound")} help={n("outboundHelp")} testId="network-proxy">
      <div className="flex flex-col gap-2 py-2.5">
        <p className="text-xs text-zinc-500">{n("outboundNote")}</p>
        <input className="input" aria-label={n("address")} placeholder="http://127.0.0.1:7890 / socks5://127.0.0.1:1080" value={parts.address} onKeyDown={onKey} onChange={(e) => edit({ address: e.target.value })} />
        <div className="flex gap-2">
          <input className="input flex-1" aria-label={n("username")} placeholder={n("username")} value={parts.username} onKeyDown={onKey} onChange={(e) => edit({ username: e.target.value })} />
          <input className="input flex-1" aria-label={n("password")} placeholder={n("password")} type={show ? "text" : "password"} value={parts.password} onKeyDown={onKey} onChange={(e) => edit({ password: e.target.value })} />
          <button className="btn btn-sm" onClick={() => setShow((s) => !s)}>{show ? n("hide") : n("show")}</button>
        </div>
        <div className="flex flex-wrap gap-2">
          <button className="btn btn-sm" disabled={!!busy} onClick={() => void scan()}>{n("scan")}</button>
          <button className="btn btn-sm" disabled={!!busy || url === ""} onClick={() => void test()}>{n("test")}</button>
          <button className="btn btn-sm" disabled={!!busy || !any} onClick={() => edit({ address: "", username: "", password: "" })}>{n("clear")}</button>
          <button className="btn btn-primary btn-sm" disabled={!!busy || !edited} onClick={() => void save()}>{t("common.save")}</button>
        </div>
        {found.length > 0 && (
          <div className="flex flex-wrap gap-2" data-testid="found-proxies">
            {found.map((f) => (
              <button key={f} className="btn btn-sm font-mono" onClick={() => { setParts(splitProxyUrl(f)); setEdited(true); }}>{f}</button>
            ))}
          </div>
        )}
      </div>
    </Group>
  );
}

interface Sample { source: string; ip?: string; latencyMs?: number; error?: string }
interface Report {
  samples?: Sample[];
  location?: { ip?: string; country?: string; region?: string; city?: string; connection?: { asn?: number | string; isp?: string; org?: string }; timezone?: { id?: string; utc?: string } };
  locationError?: string;
}
const ERROR_KEYS: Record<string, string> = { network: "errNetwork", http: "errHttp", invalidResponse: "errInvalid" };

// The verdict over the samples' addresses.
export function ipVerdict(samples: Sample[]): "incomplete" | "same" | "different" {
  const ips = samples.map((s) => s.ip).filter((x): x is string => !!x);
  if (ips.length < 2) return "incomplete";
  return ips.every((ip) => ip === ips[0]) ? "same" : "different";
}

function IpDiagnostic() {
  const { t } = useTranslation();
  const n = (k: string, v?: Record<string, unknown>) => t(`settings.network.${k}`, v);
  const stored = useQuery({ queryKey: URL_KEY, queryFn: () => invoke<string>("get_global_proxy_url"), staleTime: 30_000 });
  const [route, setRoute] = useState<"saved" | "temporary">("saved");
  const [temp, setTemp] = useState("");
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ at: Date; report: Report } | null>(null);
  const chosen = route === "saved" ? (stored.data ?? "") : temp.trim();
  const errText = (code?: string) => n(ERROR_KEYS[code ?? ""] ?? "errOther");
  const run = async () => {
    setRunning(true);
    try {
      const report = await invoke<Report>("diagnose_ip", { url: chosen });
      setResult({ at: new Date(), report: report ?? {} });
    } catch (e) {
      toast.error(errorText(e) === "invalidProxy" ? n("invalidProxy") : n("checkFailed"));
    } finally {
      setRunning(false);
    }
  };
  const loc = result?.report.location;
  const rows: [string, unknown][] = loc
    ? [
        [n("locQueried"), loc.ip], [n("locCountry"), loc.country], [n("locRegion"), loc.region], [n("locCity"), loc.city],
        [n("locAsn"), loc.connection?.asn !== undefined && loc.connection?.asn !== "" ? `AS${loc.connection.asn}` : undefined],
        [n("locIsp"), loc.connection?.isp], [n("locOrg"), loc.connection?.org], [n("locTimezone"), loc.timezone?.id], [n("locUtc"), loc.timezone?.utc],
      ]
    : [];
  rows.push([n("localTimezone"), Intl.DateTimeFormat().resolvedOptions().timeZone]);
  return (
    <Group title={n("ipTitle")} testId="network-ip">
      <div className="flex flex-col gap-2 py-2.5 text-sm">
        <p className="text-xs text-zinc-500">{n("ipIntro")}</p>
        <label className="flex items-center gap-2">
          {n("route")}
          <Select label={n("route")} value={route} options={[["saved", n("routeSaved")], ["temporary", n("routeTemporary")]]} onChange={(v) => { setRoute(v); setResult(null); }} />
        </label>
        {route === "temporary" && <input className="input" type="password" aria-label={n("tempUrl")} placeholder={n("tempUrl")} value={temp} onChange={(e) => { setTemp(e.target.value); setResult(null); }} />}
        <p className="text-xs">{chosen ? n("routeExplicit") : n("routeSystem")}</p>
        {route === "saved" && stored.isError && <p className="text-xs text-red-600">{n("savedUnreadable")}</p>}
        <p className="text-xs text-zinc-500">{n("onDemand")}</p>
        <button className="btn btn-sm self-start" disabled={running || (route === "saved" && !stored.isSuccess)} onClick={() => void run()}>{running ? n("checking") : n("check")}</button>
        {result && (
          <div data-testid="ip-result" className="flex flex-col gap-1">
            <div>{n("checkedAt")}: {result.at.toLocaleString(i18n.language)}</div>
            {(result.report.samples ?? []).map((s, i) => (
              <div key={i} className="font-mono text-xs">{s.source} {s.ip ? `${s.ip} (${s.latencyMs ?? 0} ms)` : errText(s.error)}</div>
            ))}
            <div>{n(`verdict.${ipVerdict(result.report.samples ?? [])}`)}</div>
            <div className="text-xs text-zinc-500">{n("exitNote")}</div>
            {result.report.locationError && <div className="text-xs">{n("locationFailed")}: {errText(result.report.locationError)}</div>}
            <table className="text-xs">
              <tbody>
                {rows.map(([k, v]) => (
                  <tr key={k}><th className="pr-3 text-left font-normal text-zinc-500">{k}</th><td>{v === undefined || v === null || v === "" ? n("unknown") : String(v)}</td></tr>
                ))}
              </tbody>
            </table>
            {loc && <div className="text-xs text-zinc-500">{n("locationSource")}</div>}
          </div>
        )}
      </div>
    </Group>
  );
}

export function NetworkSection() {
  return (
    <div data-testid="settings-network">
      <OutboundProxy />
      <IpDiagnostic />
    </div>
  );
}
