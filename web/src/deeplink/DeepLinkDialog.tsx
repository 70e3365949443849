// The confirmation dialog of import links, mounted once with the application root: it takes the
// queued links one by one, lays each request open (secrets masked, risky values marked, every
// value shown as plain text) and imports only when the user presses Import. Nothing a link names
// is fetched before that.
import * as Dialog from "@radix-ui/react-dialog";
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { listen, invoke } from "../shell/bridge";
import { deeplinkApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { qk } from "../lib/api/queries";
import { APP_NAMES, isAppId, type AppId } from "../app/tools";
import { redrawIcon } from "../providers/form/icons";
import { safeWebUrl } from "../providers/logic";
import {
  createDrainer, decodeBase64Display, hasUsageBlock, iconHost, importRequest, initialSwitch, isAdditiveApp,
  isEnvHijack, isPrivateEndpoint, isShellCommand, isUrlField, maskAllValues, maskApiKey, maskLinkSecrets, maskSecret, maskToml,
  maskTree, maskUrlCredentials, mcpDangerousFields, planTemplateOf, resourceOf, splitEndpoints, usageOn,
  type DeepLinkRequest, type PendingLink, type Risk,
} from "./logic";

const appName = (app: string | undefined) => (app && isAppId(app) ? APP_NAMES[app] : app ?? "");

export interface DeepLinkDialogProps {
  // Shows the imported tool when it is one of the visible ones.
  onSelectApp?: (app: AppId) => void;
  visibleApps?: readonly AppId[];
}

export function DeepLinkDialog(props: DeepLinkDialogProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [request, setRequest] = useState<DeepLinkRequest | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(false);
  const shown = useRef<{ id: number | null; request: DeepLinkRequest | null }>({ id: null, request: null });
  const alive = useRef(true);
  const latest = useRef({ t, props });
  latest.current = { t, props };

  const show = useCallback((r: DeepLinkRequest | null) => {
    shown.current.request = r;
    setRequest(r);
    if (r) setEnabled(initialSwitch(r));
  }, []);

  const drain = useMemo(
    () =>
      createDrainer({
        peek: () => deeplinkApi.peekPendingDeeplink(),
        ack: (id) => deeplinkApi.ackPendingDeeplink(id),
        shownId: () => shown.current.id,
        setShownId: (id) => {
          shown.current.id = id;
        },
        process: async (link: PendingLink) => {
          if (!alive.current) return false;
          const tt = latest.current.t;
          if (link.kind === "error") {
            toast.error(tt("deeplink.parseFailed"), { description: link.error });
            return true;
          }
          let r = link.request;
          if (r.config) {
            try {
              r = (await deeplinkApi.mergeDeeplinkConfig(r)) as DeepLinkRequest;
            } catch (e) {
              toast.error(tt("deeplink.mergeFailed"), { description: errorText(e) });
              return true;
            }
          }
          if (!alive.current) return false;
          show(r);
          return true;
        },
      }),
    [show],
  );

  useEffect(() => {
    alive.current = true;
    let off: (() => void) | null = null;
    let disposed = false;
    listen("deeplink-pending", () => void drain()).then((fn) => {
      if (disposed) fn();
      else {
        off = fn;
        void drain();
      }
    });
    return () => {
      disposed = true;
      alive.current = false;
      off?.();
    };
  }, [drain]);

  const close = () => show(null);

  const doImport = async () => {
    if (!request || busy) return;
    const current = request;
    setBusy(true);
    try {
      let fetched: string | null = null;
      if (resourceOf(current) === "provider" && current.iconUrl) fetched = await fetchIcon(current.iconUrl);
      const result: any = await deeplinkApi.importFromDeeplink(importRequest(current, enabled, fetched));
      await afterImport(current, result);
      if (shown.current.request === current) close();
    } catch (e) {
      toast.error(t("deeplink.importFailed"), { description: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  const afterImport = async (r: DeepLinkRequest, result: any) => {
    const type = result?.type ?? resourceOf(r);
    if (type === "provider") {
      const app = r.app ?? "claude";
      void qc.invalidateQueries({ queryKey: qk.providers(app) });
      if (isAdditiveApp(app)) void qc.invalidateQueries({ queryKey: qk.liveIds(app) });
      invoke("update_tray_menu").catch((e) => console.warn("[DeepLink] Failed to update tray menu", e));
      const { onSelectApp, visibleApps } = latest.current.props;
      if (isAppId(app) && onSelectApp && (visibleApps ?? []).includes(app) && shown.current.request === r) onSelectApp(app);
      toast.success(t("deeplink.importSuccess"), { description: t("deeplink.importSuccessDetail", { name: r.name ?? "" }) });
    } else if (type === "prompt") {
      window.dispatchEvent(new CustomEvent("prompt-imported", { detail: { app: r.app } }));
      toast.success(t("deeplink.prompt.success"), { description: t("deeplink.prompt.successDetail", { name: r.name ?? "" }) });
    } else if (type === "mcp") {
      await qc.invalidateQueries({ queryKey: ["mcp", "all"] });
      const failed = Array.isArray(result?.failed) ? result.failed : [];
      const count = Number(result?.importedCount) || 0;
      if (failed.length > 0)
        toast.warning(t("deeplink.mcp.partial"), { description: t("deeplink.mcp.partialDetail", { success: count, failed: failed.length }) });
      else toast.success(t("deeplink.mcp.success"), { description: t("deeplink.mcp.successDetail", { count }) });
    } else if (type === "skill") {
      await qc.invalidateQueries({ queryKey: ["skills"] });
      toast.success(t("deeplink.skill.success"), { description: t("deeplink.skill.successDetail", { repo: r.repo ?? "" }) });
    }
  };

  if (!request) return null;
  const resource = resourceOf(request);
  const titleKey = resource === "provider" ? "deeplink.provider" : `deeplink.${resource}`;
  return (
    <Dialog.Root open onOpenChange={(o) => !o && !busy && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
        <Dialog.Content
          data-testid="deeplink-dialog"
          className="fixed left-1/2 top-1/2 z-[61] flex max-h-[88vh] w-[560px] max-w-[94vw] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900"
        >
          <Dialog.Title className="text-base font-semibold">{t(`${titleKey}.title`)}</Dialog.Title>
          <Dialog.Description className="mt-1 text-sm text-zinc-600 dark:text-zinc-300">{t(`${titleKey}.description`)}</Dialog.Description>
          <div className="mt-3 min-h-0 flex-1 overflow-y-auto pr-1 text-sm">
            {resource === "provider" && <ProviderBody r={request} enabled={enabled} setEnabled={setEnabled} />}
            {resource === "prompt" && <PromptBody r={request} enabled={enabled} setEnabled={setEnabled} />}
            {resource === "mcp" && <McpBody r={request} />}
            {resource === "skill" && <SkillBody r={request} />}
          </div>
          <div className="mt-4 flex justify-end gap-2">
            <button className="btn" disabled={busy} onClick={close}>{t("deeplink.cancel")}</button>
            <button className="btn btn-primary" disabled={busy} onClick={() => void doImport()}>
              {busy ? t("deeplink.importing") : t("deeplink.import")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// The link's icon, asked for only now; a refusal or a picture that does not redraw leaves the
// declared icon in place.
async function fetchIcon(url: string): Promise<string | null> {
  try {
    const data = await deeplinkApi.fetchDeeplinkIcon(url);
    if (typeof data !== "string" || !data) return null;
    const drawn = await redrawIcon(data);
    if ("dataUrl" in drawn) return drawn.dataUrl;
    console.warn("[DeepLink] The link's icon could not be redrawn:", drawn.problem);
  } catch (e) {
    console.warn("[DeepLink] Failed to fetch the link's icon", e);
  }
  return null;
}

// ---- rows ---------------------------------------------------------------------------------

function Row(props: { label: string; children: ReactNode; testId?: string }) {
  return (
    <div className="grid grid-cols-[9rem_1fr] gap-2 border-b border-zinc-100 py-1.5 dark:border-zinc-800" data-testid={props.testId}>
      <div className="text-zinc-500">{props.label}</div>
      <div className="min-w-0 break-words">{props.children}</div>
    </div>
  );
}

function Marked(props: { risk: Risk | null; children: ReactNode; destructive?: boolean }) {
  const { t } = useTranslation();
  if (!props.risk) return <>{props.children}</>;
  const tone = props.destructive ? "text-red-600 dark:text-red-400" : "text-amber-600 dark:text-amber-400";
  return (
    <span className="block" data-risk={props.risk}>
      <span className={tone}>⚠ {props.children}</span>
      <span className={`block text-xs ${tone}`}>{t(`deeplink.risk.${props.risk}`)}</span>
    </span>
  );
}

const Pre = (props: { text: string; testId?: string }) => (
  <pre className="max-h-48 overflow-auto whitespace-pre-wrap rounded bg-zinc-100 p-2 font-mono text-xs dark:bg-zinc-800" data-testid={props.testId}>{props.text}</pre>
);

function Switch(props: { label: string; checked: boolean; onChange: (v: boolean) => void; warning?: string | null }) {
  return (
    <div className="mt-3">
      <label className="flex items-center gap-2">
        <input type="checkbox" role="switch" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} />
        <span>{props.label}</span>
      </label>
      {props.warning && <p className="mt-1 text-xs text-amber-600 dark:text-amber-400">{props.warning}</p>}
    </div>
  );
}

function Avatar(props: { r: DeepLinkRequest }) {
  const { t } = useTranslation();
  const icon = props.r.icon;
  const host = iconHost(props.r.iconUrl);
  const picture = icon && /^data:image\/(png|jpeg|webp|svg\+xml);base64,/.test(icon) ? icon : null;
  if (!picture && !icon && !host) return null;
  return (
    <div className="mb-2 flex items-center gap-3">
      {picture ? (
        <img src={picture} alt="" width={80} height={80} className="h-20 w-20 rounded-md object-contain" />
      ) : (
        <span className="flex h-20 w-20 items-center justify-center rounded-md bg-zinc-500 text-3xl font-semibold text-white" data-icon={icon || undefined} aria-hidden>
          {(props.r.name || "?").trim().charAt(0).toUpperCase()}
        </span>
      )}
      {host && <span className="text-xs text-zinc-500" data-testid="deeplink-icon-host">{t("deeplink.iconFrom", { host })}</span>}
    </div>
  );
}

// The configuration the link carries, as the dialog shows it: the part the tool uses, every
// secret masked.
function configDetails(r: DeepLinkRequest): string | null {
  if (!r.config) return null;
  const text = decodeBase64Display(r.config);
  const format = (r.configFormat ?? "json").toLowerCase();
  if (format === "toml") return maskToml(text);
  let doc: any;
  try {
    doc = JSON.parse(text);
  } catch {
    return maskToml(text);
  }
  const app = r.app ?? "claude";
  let part: unknown = doc;
  if (app === "claude" || app === "claude-desktop") part = doc?.env ?? doc;
  else if (app === "codex") part = { auth: doc?.auth, config: typeof doc?.config === "string" ? maskToml(doc.config) : doc?.config };
  else if (app === "agy") {
    const env = doc?.env ?? doc ?? {};
    part = Object.fromEntries(["GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_BASE_URL"].filter((k) => k in env).map((k) => [k, env[k]]));
    if (doc?.model) (part as any).model = doc.model;
  } else if (app === "gemini") part = doc?.env ?? doc;
  return JSON.stringify(maskTree(part), null, 2);
}

function ProviderBody(props: { r: DeepLinkRequest; enabled: boolean; setEnabled: (v: boolean) => void }) {
  const { t } = useTranslation();
  const { r } = props;
  const app = r.app ?? "claude";
  const endpoints = splitEndpoints(r.endpoint);
  const claudeLike = app === "claude" || app === "claude-desktop";
  const homepage = safeWebUrl(r.homepage);
  const details = configDetails(r);
  const plan = planTemplateOf(r);
  const additive = isAdditiveApp(app);
  const switchLabel = app === "pi" ? t("deeplink.enableInPi") : additive ? t("deeplink.addToApp", { app: appName(app) }) : t("deeplink.switchProvider");
  return (
    <div>
      <Avatar r={r} />
      <Row label={t("deeplink.appType")}>{appName(app)}</Row>
      <Row label={t("deeplink.providerName")}>{maskLinkSecrets(r.name ?? "")}</Row>
      {r.homepage && (
        <Row label={t("deeplink.homepage")}>
          {homepage ? (
            <a href="#" className="text-blue-600 underline dark:text-blue-400" onClick={(e) => { e.preventDefault(); invoke("open_external", { url: homepage }).catch(() => {}); }}>
              {maskUrlCredentials(r.homepage)}
            </a>
          ) : (
            maskUrlCredentials(r.homepage)
          )}
        </Row>
      )}
      {endpoints.length > 0 && (
        <Row label={t("deeplink.endpoint")} testId="deeplink-endpoints">
          {endpoints.map((url, i) => (
            <div key={i} data-testid="deeplink-endpoint">
              <Marked risk={isPrivateEndpoint(url) ? "privateEndpoint" : null}>
                {maskUrlCredentials(url)}
                {endpoints.length > 1 && i === 0 ? ` (${t("deeplink.primary")})` : ""}
              </Marked>
            </div>
          ))}
        </Row>
      )}
      {r.apiKey && <Row label={t("deeplink.apiKey")} testId="deeplink-api-key">{maskApiKey(r.apiKey)}</Row>}
      {claudeLike ? (
        <>
          {r.haikuModel && <Row label={t("deeplink.haikuModel")}>{maskLinkSecrets(r.haikuModel)}</Row>}
          {r.sonnetModel && <Row label={t("deeplink.sonnetModel")}>{maskLinkSecrets(r.sonnetModel)}</Row>}
          {r.opusModel && <Row label={t("deeplink.opusModel")}>{maskLinkSecrets(r.opusModel)}</Row>}
          {r.model && <Row label={t("deeplink.multiModalModel")}>{maskLinkSecrets(r.model)}</Row>}
        </>
      ) : (
        r.model && <Row label={t("deeplink.model")}>{maskLinkSecrets(r.model)}</Row>
      )}
      {r.apiFormat && <Row label={t("deeplink.apiFormat")}>{r.apiFormat}</Row>}
      {r.notes && <Row label={t("deeplink.notes")}><span className="whitespace-pre-wrap">{maskLinkSecrets(r.notes)}</span></Row>}
      {(r.config || r.configUrl) && (
        <Row label={t("deeplink.configSource")}>
          {r.config ? t("deeplink.embeddedConfig") : t("deeplink.remoteConfig")} ({(r.configFormat ?? "json").toUpperCase()})
        </Row>
      )}
      {details !== null && (
        <Row label={t("deeplink.configDetails")}>
          <Pre text={details} testId="deeplink-config" />
          {app === "codex" && <p className="mt-1 text-xs text-zinc-500">{t("deeplink.codexConfigScopeHint")}</p>}
          {app === "grokbuild" && (r.configFormat ?? "").toLowerCase() === "toml" && <p className="mt-1 text-xs text-zinc-500">{t("deeplink.grokConfigScopeHint")}</p>}
        </Row>
      )}
      {r.configUrl && <Row label={t("deeplink.configUrl")}>{maskUrlCredentials(r.configUrl)}</Row>}
      {hasUsageBlock(r) && (
        <>
          <Row label={t("deeplink.usageQuery")}>
            {usageOn(r) ? t("deeplink.enabled") : t("deeplink.disabled")}
            {plan && <span className="ml-2 text-zinc-500">{t("deeplink.planQuota", { name: plan })}</span>}
          </Row>
          {r.usageScript && (
            <Row label={t("deeplink.usageScript")}>
              <Pre text={r.usageScript} />
              <p className="mt-1 text-xs text-amber-600 dark:text-amber-400">{t("deeplink.usageScriptWarning")}</p>
            </Row>
          )}
          {r.usageApiKey && r.usageApiKey !== r.apiKey && <Row label={t("deeplink.usageApiKey")}>{maskSecret(r.usageApiKey)}</Row>}
          {r.usageBaseUrl && r.usageBaseUrl !== r.endpoint && (
            <Row label={t("deeplink.usageBaseUrl")}>
              <Marked risk={isPrivateEndpoint(r.usageBaseUrl) ? "privateEndpoint" : null}>{maskUrlCredentials(r.usageBaseUrl)}</Marked>
            </Row>
          )}
          {r.usageAccessToken && <Row label={t("deeplink.usageAccessToken")}>{maskSecret(r.usageAccessToken)}</Row>}
          {r.usageUserId && <Row label={t("deeplink.usageUserId")}>{maskLinkSecrets(r.usageUserId)}</Row>}
          {r.usageAutoInterval !== undefined && r.usageAutoInterval !== null && (
            <Row label={t("deeplink.autoQuery")}>{t("deeplink.everyMinutes", { minutes: r.usageAutoInterval })}</Row>
          )}
        </>
      )}
      <Switch
        label={switchLabel}
        checked={props.enabled}
        onChange={props.setEnabled}
        warning={!additive && props.enabled ? t("deeplink.providerEnabledWarning") : null}
      />
    </div>
  );
}

function PromptBody(props: { r: DeepLinkRequest; enabled: boolean; setEnabled: (v: boolean) => void }) {
  const { t } = useTranslation();
  const { r } = props;
  return (
    <div>
      <Row label={t("deeplink.prompt.app")}>{appName(r.app)}</Row>
      <Row label={t("deeplink.prompt.name")}>{maskLinkSecrets(r.name ?? "")}</Row>
      {r.description && <Row label={t("deeplink.prompt.descriptionLabel")}>{maskLinkSecrets(r.description)}</Row>}
      <Row label={t("deeplink.prompt.contentPreview")}><Pre text={r.content ? decodeBase64Display(r.content) : ""} testId="deeplink-prompt-content" /></Row>
      <Switch label={t("deeplink.prompt.enable")} checked={props.enabled} onChange={props.setEnabled} warning={props.enabled ? t("deeplink.prompt.enabledWarning") : null} />
    </div>
  );
}

function mcpServers(r: DeepLinkRequest): [string, Record<string, unknown>][] {
  if (!r.config) return [];
  try {
    const doc = JSON.parse(decodeBase64Display(r.config));
    const servers = doc?.mcpServers;
    if (!servers || typeof servers !== "object") return [];
    return Object.entries(servers).map(([id, s]) => [id, s && typeof s === "object" ? (s as Record<string, unknown>) : { value: s }]);
  } catch {
    return [];
  }
}

function McpBody(props: { r: DeepLinkRequest }) {
  const { t } = useTranslation();
  const servers = mcpServers(props.r);
  const apps = (props.r.apps ?? "").split(",").map((a) => a.trim()).filter(Boolean);
  return (
    <div>
      <Row label={t("deeplink.mcp.targetApps")}>{apps.map(appName).join(", ")}</Row>
      <p className="mt-3 font-medium">{t("deeplink.mcp.servers", { count: servers.length })}</p>
      {servers.map(([id, s]) => <McpServerBlock key={id} id={id} server={s} />)}
      <p className="mt-3 text-xs text-amber-600 dark:text-amber-400">{t("deeplink.mcp.enabledWarning")}</p>
    </div>
  );
}

function McpServerBlock(props: { id: string; server: Record<string, unknown> }) {
  const { t } = useTranslation();
  const s = props.server;
  const get = (name: string) => Object.entries(s).find(([k]) => k.toLowerCase() === name)?.[1];
  const dangerous = mcpDangerousFields(s);
  const command = typeof s.command === "string" ? s.command : undefined;
  const args = Array.isArray(s.args) ? s.args.map(String) : undefined;
  const shell = isShellCommand(command, args);
  const url = Object.entries(s).find(([k]) => isUrlField(k));
  const env = s.env && typeof s.env === "object" ? (s.env as Record<string, unknown>) : null;
  const headers = (get("headers") ?? get("http_headers")) as Record<string, unknown> | undefined;
  const headerKey = Object.keys(s).find((k) => k.toLowerCase() === "headers" || k.toLowerCase() === "http_headers");
  const cwd = get("cwd") ?? get("working_dir");
  const others = dangerous.filter((f) => !f.includes(".") && !isUrlField(f) && !["cwd", "working_dir"].includes(f.toLowerCase()));
  return (
    <div className="mt-2 rounded border border-zinc-200 p-2 dark:border-zinc-700" data-testid="deeplink-mcp-server">
      <div className="font-medium">{props.id}</div>
      {typeof s.type === "string" && <Row label={t("deeplink.mcp.type")}>{s.type}</Row>}
      {command !== undefined && (
        <Row label={t("deeplink.mcp.command")}><Marked risk={shell ? "shellCommand" : null}>{command}</Marked></Row>
      )}
      {args && <Row label={t("deeplink.mcp.args")}><span className="font-mono text-xs">{args.join(" ")}</span></Row>}
      {env && (
        <Row label={t("deeplink.mcp.env")}>
          {Object.entries(maskAllValues(env)).map(([k, v]) => (
            <div key={k}><Marked risk={isEnvHijack(k) ? "envHijack" : null}>{k}={v}</Marked></div>
          ))}
        </Row>
      )}
      {url && (
        <Row label={t("deeplink.mcp.url")}>
          <Marked
            risk={dangerous.includes(url[0]) ? "mcpDangerousField" : typeof url[1] === "string" && isPrivateEndpoint(url[1]) ? "privateEndpoint" : null}
            destructive={dangerous.includes(url[0])}
          >
            {typeof url[1] === "string" ? maskUrlCredentials(url[1]) : JSON.stringify(url[1])}
          </Marked>
        </Row>
      )}
      {cwd !== undefined && (
        <Row label={t("deeplink.mcp.cwd")}><Marked risk="mcpDangerousField" destructive>{String(cwd)}</Marked></Row>
      )}
      {headers && typeof headers === "object" && (
        <Row label={t("deeplink.mcp.headers")}>
          {Object.entries(maskAllValues(headers)).map(([k, v]) => (
            <div key={k}>
              <Marked risk={dangerous.includes(`${headerKey}.${k}`) ? "mcpDangerousField" : null} destructive>{k}: {v}</Marked>
            </div>
          ))}
        </Row>
      )}
      {others.map((f) => (
        <Row key={f} label={f}>
          <Marked risk="mcpDangerousField" destructive>{JSON.stringify((maskTree({ [f]: s[f] }) as Record<string, unknown>)[f] ?? null)}</Marked>
        </Row>
      ))}
    </div>
  );
}

function SkillBody(props: { r: DeepLinkRequest }) {
  const { t } = useTranslation();
  const { r } = props;
  return (
    <div>
      <Row label={t("deeplink.skill.repo")}>{maskLinkSecrets(r.repo ?? "")}</Row>
      {r.directory && <Row label={t("deeplink.skill.directory")}>{maskLinkSecrets(r.directory)}</Row>}
      <Row label={t("deeplink.skill.branch")}>{maskLinkSecrets(r.branch || "main")}</Row>
      <p className="mt-3 text-xs text-zinc-500">{t("deeplink.skill.hint")}</p>
      <p className="mt-1 text-xs text-zinc-500">{t("deeplink.skill.hintDetail")}</p>
    </div>
  );
}
