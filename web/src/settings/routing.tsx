// The Local routing section: the service and its figures, the listen and connection
// addresses, request logging, the tools in routing, each tool's failover values, and the
// rectifier and optimizer.
import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { APP_NAMES, type AppId } from "../app/tools";
import { errorText } from "../lib/api/errors";
import { percentOf } from "../lib/format";
import { fetchAppMode, fetchProviderList, qk, useProxyStatus } from "../lib/api/queries";
import { FailoverPanel } from "../providers/RoutingSheets";
import { invoke } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { clientHostPlaceholder, formatUptime, isValidClientHost, isValidListenAddress, isValidListenPort, listenAddressToSend } from "./addresses";
import { Group, Row, Segmented, SwitchRow, useToggledConfig } from "./controls";
import { useFrame } from "./hooks";

export const ROUTED_APPS: AppId[] = ["claude", "codex", "gemini", "grokbuild", "agy", "claude-desktop"];
export const FAILOVER_APPS: AppId[] = ["claude", "codex", "gemini", "grokbuild", "agy"];

interface GlobalProxyConfig {
  proxyEnabled?: boolean;
  listenAddress?: string;
  listenPort?: number;
  enableLogging?: boolean;
  [k: string]: unknown;
}
const GLOBAL_KEY = ["globalProxyConfig"];

function useRouted() {
  const modes = useQueries({ queries: ROUTED_APPS.map((app) => ({ queryKey: qk.appMode(app), queryFn: () => fetchAppMode(app) })) });
  return ROUTED_APPS.map((app, i) => ({ app, mode: modes[i].data })).filter((x) => x.mode && x.mode.mode !== "direct");
}

function Service(props: { anyRouted: boolean }) {
  const { t, i18n } = useTranslation();
  const r = (k: string, v?: Record<string, unknown>) => t(`proxy.${k}`, v);
  const qc = useQueryClient();
  const status = useProxyStatus();
  const [busy, setBusy] = useState(false);
  const running = status.data?.running === true;
  const up = formatUptime(Number(status.data?.uptime_seconds ?? 0));
  const uptime = up.hours > 0 ? r("uptimeHours", { hours: up.hours, minutes: up.minutes }) : r("uptimeMinutes", { minutes: up.minutes });
  const num = (v: unknown) => new Intl.NumberFormat(i18n.language).format(Number(v ?? 0));
  const toggle = async () => {
    setBusy(true);
    try {
      if (running) {
        await invoke("stop_proxy_server");
        toast.success(r("stopped"));
      } else {
        const a = await invoke<{ address?: string; port?: number }>("start_proxy_server");
        toast.success(r("started", { address: a?.address ?? "", port: a?.port ?? "" }));
      }
    } catch (e) {
      toast.error(r(running ? "stopFailed" : "startFailed", { detail: errorText(e) }));
    } finally {
      setBusy(false);
      await qc.invalidateQueries({ queryKey: qk.proxyStatus() });
    }
  };
  const blocked = running && props.anyRouted;
  return (
    <Group title={r("service")} testId="routing-service">
      <Row label={r("serviceTitle")} help={r("serviceHelp")}>
        <span className="text-sm" data-testid="routing-state">{running ? r("running", { uptime }) : r("stoppedState")}</span>
        <span title={blocked ? r("stopBlocked") : undefined}>
          <button
            className="btn btn-sm"
            disabled={busy || blocked}
            aria-description={blocked ? r("stopBlocked") : undefined}
            onClick={() => void toggle()}
          >
            {running ? r("stop") : r("start")}
          </button>
        </span>
      </Row>
      {blocked && <p className="py-1 text-xs text-zinc-500">{r("stopBlocked")}</p>}
      {running && (
        <div className="flex gap-6 py-2 text-sm" data-testid="routing-figures">
          <span>{r("requests")}: {num(status.data?.total_requests)}</span>
          <span>{r("successRate")}: {percentOf(Number(status.data?.success_rate ?? 0) / 100)}</span>
          <span>{r("activeConnections")}: {num(status.data?.active_connections)}</span>
        </div>
      )}
    </Group>
  );
}

function Listen() {
  const { t } = useTranslation();
  const r = (k: string, v?: Record<string, unknown>) => t(`proxy.${k}`, v);
  const qc = useQueryClient();
  const config = useQuery({ queryKey: GLOBAL_KEY, queryFn: () => invoke<GlobalProxyConfig>("get_global_proxy_config") });
  const savedAddress = config.data?.listenAddress ?? "127.0.0.1";
  const savedPort = String(config.data?.listenPort ?? 15721);
  const [address, setAddress] = useState(savedAddress);
  const [port, setPort] = useState(savedPort);
  const [errors, setErrors] = useState<{ address?: boolean; port?: boolean }>({});
  useEffect(() => {
    setAddress(savedAddress);
    setPort(savedPort);
  }, [savedAddress, savedPort]);
  const changed = address.trim() !== savedAddress || port.trim() !== savedPort;
  const save = async () => {
    const e = { address: !isValidListenAddress(address), port: !isValidListenPort(port) };
    setErrors(e);
    if (e.address || e.port) return;
    try {
      await invoke("update_global_proxy_config", { config: { ...config.data, listenAddress: listenAddressToSend(address), listenPort: Number(port.trim()) } });
      toast.success(r("saved"));
      await qc.invalidateQueries({ queryKey: GLOBAL_KEY });
      await qc.invalidateQueries({ queryKey: qk.proxyStatus() });
    } catch (err) {
      toast.error(r("saveFailed", { error: errorText(err) }));
    }
  };
  return (
    <>
      <Group title={r("listen")} testId="routing-listen">
        <div className="flex flex-wrap items-end gap-3 py-2.5">
          <label className="text-sm">
            {r("listenAddress")}
            <input className="input mt-1 block w-48" value={address} onChange={(e) => setAddress(e.target.value)} />
            <span className={`block text-xs ${errors.address ? "text-red-600" : "text-zinc-500"}`}>{errors.address ? r("invalidAddress") : r("listenAddressHint")}</span>
          </label>
          <label className="text-sm">
            {r("listenPort")}
            <input className="input mt-1 block w-28" value={port} onChange={(e) => setPort(e.target.value)} />
            <span className={`block text-xs ${errors.port ? "text-red-600" : "text-zinc-500"}`}>{errors.port ? r("invalidPort") : r("listenPortHint")}</span>
          </label>
          <button className="btn btn-primary btn-sm mb-5" disabled={!changed} onClick={() => void save()}>{r("saveAndRestart")}</button>
        </div>
      </Group>
      <ClientHost listen={savedAddress} />
      <Group title={r("logging")}>
        <SwitchRow
          label={r("recordUsage")}
          help={r("recordUsageHelp")}
          checked={config.data?.enableLogging !== false}
          disabled={!config.data}
          onChange={async (enableLogging) => {
            try {
              await invoke("update_global_proxy_config", { config: { ...config.data, enableLogging } });
              await qc.invalidateQueries({ queryKey: GLOBAL_KEY });
            } catch (e) {
              toast.error(r("loggingFailed"), { description: errorText(e) });
            }
          }}
        />
      </Group>
    </>
  );
}

function ClientHost(props: { listen: string }) {
  const { t } = useTranslation();
  const r = (k: string, v?: Record<string, unknown>) => t(`proxy.${k}`, v);
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: ["proxyClientHost"], queryFn: () => invoke<string>("get_proxy_client_host") });
  const [value, setValue] = useState("");
  const [invalid, setInvalid] = useState(false);
  useEffect(() => { setValue(typeof stored.data === "string" ? stored.data : ""); }, [stored.data]);
  const save = async () => {
    if (!isValidClientHost(value)) return setInvalid(true);
    setInvalid(false);
    try {
      await invoke("set_proxy_client_host", { host: value.trim() });
      toast.success(r("saved"));
      await qc.invalidateQueries({ queryKey: ["proxyClientHost"] });
    } catch (e) {
      toast.error(r("saveFailed", { error: errorText(e) }));
    }
  };
  return (
    <Group title={r("clientHost")} help={r("clientHostHelp")} testId="routing-client-host">
      <div className="flex items-end gap-3 py-2.5">
        <label className="text-sm">
          <input className="input block w-64" aria-label={r("clientHost")} value={value} placeholder={clientHostPlaceholder(props.listen)} onChange={(e) => setValue(e.target.value)} />
          <span className={`block text-xs ${invalid ? "text-red-600" : "text-zinc-500"}`}>{invalid ? r("invalidClientHost") : r("clientHostHint")}</span>
        </label>
        <button className="btn btn-sm mb-5" disabled={!stored.isSuccess} onClick={() => void save()}>{t("common.save")}</button>
      </div>
    </Group>
  );
}

function RoutedApps(props: { routed: ReturnType<typeof useRouted> }) {
  const { t } = useTranslation();
  const r = (k: string, v?: Record<string, unknown>) => t(`proxy.${k}`, v);
  const qc = useQueryClient();
  const confirm = useConfirm();
  const { onSelectApp } = useFrame();
  const lists = useQueries({
    queries: props.routed.map((x) => ({ queryKey: qk.providers(x.app), queryFn: () => fetchProviderList(x.app), gcTime: Infinity })),
  });
  const switchAll = async () => {
    const ok = await confirm({ title: r("switchAllTitle"), message: r("switchAllMessage"), confirmText: r("switchAll") });
    if (!ok) return;
    try {
      await invoke("stop_proxy_with_restore");
      toast.success(r("switchAllDone"));
      for (const key of [["providers"], qk.proxyStatus(), ["providerHealth"], ["circuitBreakerConfig"]]) await qc.invalidateQueries({ queryKey: key });
    } catch (e) {
      toast.error(r("switchAllFailed", { detail: errorText(e) }));
    }
  };
  return (
    <Group title={r("appsUsing", { count: props.routed.length })} testId="routing-apps">
      {props.routed.length === 0 && <p className="py-2.5 text-sm text-zinc-500">{r("noneRouted")}</p>}
      {props.routed.map((x, i) => {
        const name = lists[i]?.data?.providers.find((p) => p.id === x.mode?.routeProviderId)?.name ?? "—";
        return (
          <Row key={x.app} label={APP_NAMES[x.app]} help={x.mode?.mode === "stack" ? r("defaultName", { name }) : r("routingTo", { name })} testId={`routed-${x.app}`}>
            <span className="text-xs">{r(`mode.${x.mode?.mode}`)}</span>
            <button className="btn btn-sm" onClick={() => onSelectApp(x.app)}>{r("open")}</button>
          </Row>
        );
      })}
      {props.routed.length > 0 && (
        <div className="py-2.5">
          <button className="btn btn-sm" onClick={() => void switchAll()}>{r("switchAll")}</button>
        </div>
      )}
    </Group>
  );
}

function Failover() {
  const { t } = useTranslation();
  const [app, setApp] = useState<AppId>("claude");
  return (
    <Group title={t("proxy.failover")} help={t("proxy.failoverHelp")} testId="routing-failover">
      <div className="py-2.5">
        <Segmented<AppId> label={t("proxy.failover")} value={app} options={FAILOVER_APPS.map((a) => [a, APP_NAMES[a]])} onChange={setApp} />
      </div>
      <div className="py-2.5">
        <FailoverPanel key={app} app={app} />
      </div>
    </Group>
  );
}

type Rect = { enabled: boolean; requestThinkingSignature: boolean; requestThinkingBudget: boolean; requestMediaFallback: boolean; requestMediaHeuristic: boolean };
type Opt = { enabled: boolean; thinkingOptimizer: boolean; cacheInjection: boolean };

function Rectifier() {
  const { t } = useTranslation();
  const r = (k: string) => t(`proxy.rectifier.${k}`);
  const rect = useToggledConfig<Rect>("get_rectifier_config", "set_rectifier_config", {
    enabled: true, requestThinkingSignature: true, requestThinkingBudget: true, requestMediaFallback: true, requestMediaHeuristic: true,
  });
  const opt = useToggledConfig<Opt>("get_optimizer_config", "set_optimizer_config", { enabled: false, thinkingOptimizer: true, cacheInjection: true });
  const R = rect.value, O = opt.value;
  return (
    <Group title={r("title")} help={r("help")} testId="routing-rectifier">
      {rect.loaded && (
        <>
          <SwitchRow label={r("enable")} checked={R.enabled} onChange={(enabled) => void rect.change({ enabled })} />
          <div className="py-1 text-xs font-medium">{r("requestGroup")}</div>
          <SwitchRow label={r("signature")} help={r("signatureHelp")} checked={R.requestThinkingSignature} disabled={!R.enabled} onChange={(v) => void rect.change({ requestThinkingSignature: v })} />
          <SwitchRow label={r("budget")} help={r("budgetHelp")} checked={R.requestThinkingBudget} disabled={!R.enabled} onChange={(v) => void rect.change({ requestThinkingBudget: v })} />
          <SwitchRow label={r("media")} help={r("mediaHelp")} checked={R.requestMediaFallback} disabled={!R.enabled} onChange={(v) => void rect.change({ requestMediaFallback: v })} />
          <SwitchRow label={r("heuristic")} help={r("heuristicHelp")} checked={R.requestMediaHeuristic} disabled={!R.enabled || !R.requestMediaFallback} onChange={(v) => void rect.change({ requestMediaHeuristic: v })} />
          <div className="py-1 text-xs font-medium">{r("optimizerGroup")}</div>
          <p className="py-1 text-xs text-zinc-500">{r("optimizerHelp")}</p>
          <SwitchRow label={r("optimizer")} checked={O.enabled} onChange={(enabled) => void opt.change({ enabled })} />
          <SwitchRow label={r("thinking")} help={r("thinkingHelp")} checked={O.thinkingOptimizer} disabled={!O.enabled} onChange={(v) => void opt.change({ thinkingOptimizer: v })} />
          <SwitchRow label={r("cache")} help={r("cacheHelp")} checked={O.cacheInjection} disabled={!O.enabled} onChange={(v) => void opt.change({ cacheInjection: v })} />
        </>
      )}
    </Group>
  );
}

export function RoutingSection() {
  const routed = useRouted();
  return (
    <div data-testid="settings-routing">
      <Service anyRouted={routed.length > 0} />
      <Listen />
      <RoutedApps routed={routed} />
      <Failover />
      <Rectifier />
    </div>
  );
}

