// The provider form: the common part (name, website, notes, icon, key and endpoint, local
// routing), the tool's section and the stored configuration in the editor, with submission:
// hard errors first, then the soft issues in one dialog, then the live-edit conflict dialog.
import { CopyIcon, EyeIcon, EyeOffIcon } from "../../shared/icons";
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../../shell/bridge";
import { errorText } from "../../lib/api/errors";
import { qk, useSettings } from "../../lib/api/queries";
import type { Provider } from "../../lib/api/types";
import { APP_NAMES, CAPS, type AppId } from "../../app/tools";
import { useConfirm } from "../../shell/confirm";
import { useEditorArea } from "../../shell/unsavedGuard";
import { isCodexLogin, safeWebUrl } from "../logic";
import { registerOpenClawDefaults, registerOpenClawLiveModels, withCodingPlanScript } from "../addActions";
import type { ProviderPreset } from "../presets/types";
import { authFieldOf, normaliseStackRows, withAuthField, type AuthField, type StackRow } from "./claudeEnv";
import { qoderEdition, kimiFromToml, kimiToToml, grokGet, grokSet, remoteCompaction, withRemoteCompaction, withCatalogDefault, applyTemplateValues, envToText, textToEnv, withWireApiResponses, hasEndpointField, readEndpoint, readKey, writeEndpoint, writeKey } from "./configFields";
import { candidatesOnAdd } from "./endpoints";
import { EndpointManager } from "./EndpointManager";
import { accountProblem, authBinding, cardAuthProvider, vanishedChoice, type AuthProvider, type ManagedAuthAccount, type ManagedAuthStatus } from "./accounts";
import { IconPicker } from "./IconPicker";
import { ModelPicker, ModelSelect, fetchedModels, type FetchedModel } from "./ModelPicker";
import { JsonEditor, type EditorLanguage } from "./JsonEditor";
import { Field } from "./Field";
import { Panel } from "./Panel";
import { ClaudeSection } from "./ClaudeSection";
import { piProblem } from "./pi";
import { AgySection } from "./AgySection";
import { ClaudeDesktopSection } from "./ClaudeDesktopSection";
import { desktopDirectProblem, desktopRoutesProblem, routesFromMeta, routesToMeta, type DesktopRouteRow } from "./claudeDesktop";
import {
  buildProvider, firstProblem, rewriteSuggestedDefaults, parseLiveEditConflict, problemText, softIssues, usesEditorSave,
  type ConflictPolicy, type Problem,
} from "./submit";
import {
  grokFieldsProblem, KEYED_TOOLS, ID_FROM_KEY, hermesBuiltInKey, workbuddyKeyProblem, agyModelsProblem, codebuddyProblem, kimiProblem, workbuddyProblem, copilotModelsProblem, opencodeNewProblem, opencodeDefaultsProblem, usesOpencodeDefaults, withoutOpencodeDefinition, zcodeProblem, copilotIdProblem, costMultiplierProblem, grokTomlProblem, hermesEndpointProblem, overridesProblem,
  providerKeyProblem, userAgentIgnored,
} from "./toolRules";
import { catalogueLimits, fetchErrorKey, fetchFormat, fetchPrerequisite, groupModel, mergeLimits, modelsUrlFor } from "./models";
import { applyPickedModels, presetLimits, modelRows, writeModelRows, CODEX_CATALOG, CODEX_META_KEYS, codexMetaFields, sectionFor, setTomlTopString, setTomlValue, tomlTopString, tomlValue, type JsonFieldProblem } from "./toolFields";
import { ToolFields } from "./ToolFields";
import { KeyGroupPicker } from "./KeyGroupPicker";
import { KINDS } from "../../accounts/kinds";

const LIVE_FILES: Partial<Record<AppId, string>> = {
  claude: "~/.claude/settings.json", codex: "~/.codex/config.toml", gemini: "~/.gemini/.env",
};
const IN_USE_NOTICE = new Set(["claude", "codex", "gemini", "grokbuild", "claude-desktop"]);
const ROUTING_FORMATS = new Set(["openai_chat", "openai_responses", "gemini_native"]);

export interface FormInit {
  config: Record<string, any>;
  // What the editor started from, sent with editor saves.
  base?: unknown;
  notice?: string;
  // Settings an older version stored in the card that switching no longer applies.
  inactive?: { path: string[]; value: unknown }[];
}

export interface ProviderFormProps {
  app: AppId;
  mode: "add" | "edit";
  provider?: Provider;
  preset?: ProviderPreset | null;
  init: FormInit;
  isCurrent?: boolean;
  takenOver?: boolean;
  aggregation?: boolean;
  // Keys of other stored cards and of the tool's live file, for keyed tools.
  takenKeys?: string[];
  keysLoading?: boolean;
  liveKeys?: string[];
  // Model ids the tool's other cards use (CodeBuddy refuses a second owner).
  otherModelIds?: string[];
  // Model id → the name of the other card holding it (WorkBuddy allows one owner).
  modelOwners?: Record<string, string>;
  // Opens the sign-in centre; without it the account-management link is not shown.
  onManageAccounts?(kind?: string): void;
  title: string;
  backLabel: string;
  onBack(): void;
  onClose(): void;
  onDone(): void;
  pickerBar?: React.ReactNode;
  // Bumped at each opening; a conflict dialog from an earlier one is ignored.
  opening: number;
}

function pretty(v: unknown): string {
  return JSON.stringify(v ?? {}, null, 2);
}

function parseObject(text: string): Record<string, any> | null {
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export function ProviderForm(props: ProviderFormProps) {
  const { app, mode, provider, preset } = props;
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const caps = CAPS[app];
  const adding = mode === "add";
  const storedMeta = (provider?.meta ?? {}) as Record<string, any>;

  const [name, setName] = useState(provider?.name ?? preset?.name ?? "");
  const [websiteUrl, setWebsiteUrl] = useState(provider?.websiteUrl ?? preset?.websiteUrl ?? "");
  const [notes, setNotes] = useState(provider?.notes ?? "");
  const [icon, setIcon] = useState(provider?.icon ?? preset?.icon ?? "");
  const [iconsOpen, setIconsOpen] = useState(false);
  const [iconColor] = useState(provider?.iconColor ?? preset?.iconColor ?? "");
  // Editing keeps the stored category; a Codex card signed in with a Codex login counts as official.
  const category = adding
    ? preset?.category ?? (preset === null ? "custom" : undefined)
    : provider && isCodexLogin(app, provider) ? "official" : provider?.category;
  const official = category === "official";
  const omoCard = app === "opencode" && (category === "omo" || category === "omo-slim");
  // Codex through Routing or Aggregation: the form edits the stored config, not the live file.
  const codexMode = useQuery<{ mode?: string }>({ queryKey: qk.appMode(app), queryFn: () => Promise.resolve({}), enabled: false });
  const codexRouted = app === "codex" && !!codexMode.data?.mode && codexMode.data.mode !== "direct";
  // Native OpenCode V2 entries are edited as JSON only, and stay native when saved.
  const opencodeV2 = app === "opencode" && storedMeta.opencodeConfigFormat === "v2";
  // The card leaves the package and models to OpenCode's definition of a provider it already has.
  const [opencodeDefaults, setOpencodeDefaults] = useState(
    () => app === "opencode" && !adding && !opencodeV2 && props.init.config && usesOpencodeDefaults(props.init.config),
  );
  // WorkBuddy lets one card own a model: a preset's models another card has are left out.
  const [ownedSkipped] = useState<string[]>(() =>
    app === "workbuddy" && adding && Array.isArray(props.init.config?.models)
      ? props.init.config.models.map((m: any) => m?.id).filter((id: unknown) => typeof id === "string" && props.modelOwners?.[id] !== undefined)
      : [],
  );
  const [configText, setConfigText] = useState(() =>
    pretty(ownedSkipped.length ? { ...props.init.config, models: props.init.config.models.filter((m: any) => !ownedSkipped.includes(m?.id)) } : props.init.config),
  );
  // The text as last rendered, for work that resumes after waiting.
  const configTextRef = useRef(configText);
  configTextRef.current = configText;
  const [apiFormat, setApiFormat] = useState<string>(storedMeta.apiFormat ?? preset?.apiFormat ?? (app === "codex" ? "openai_responses" : "anthropic"));
  const [authField, setAuthField] = useState<AuthField>(() =>
    authFieldOf(props.init.config?.env, storedMeta.apiKeyField ?? preset?.apiKeyField),
  );
  const [isFullUrl, setIsFullUrl] = useState<boolean>(!!storedMeta.isFullUrl);
  const [stackRows, setStackRows] = useState<StackRow[]>(() => (Array.isArray(storedMeta.stackModels) ? storedMeta.stackModels : []));
  const [effort, setEffort] = useState<string>(storedMeta.claudeReasoningEffort ?? "auto");
  const [multiplier, setMultiplier] = useState<string>(storedMeta.billingMultiplier != null ? String(storedMeta.billingMultiplier) : "");
  const [userAgent, setUserAgent] = useState<string>(storedMeta.customUserAgent ?? "");
  const [headerOverrides, setHeaderOverrides] = useState<string>(
    storedMeta.localProxyRequestOverrides?.headers ? pretty(storedMeta.localProxyRequestOverrides.headers) : "",
  );
  const [bodyOverrides, setBodyOverrides] = useState<string>(
    storedMeta.localProxyRequestOverrides?.body ? pretty(storedMeta.localProxyRequestOverrides.body) : "",
  );
  const [providerKey, setProviderKey] = useState<string>(adding ? preset?.providerKey ?? "" : provider?.id ?? "");
  const [templateValues, setTemplateValues] = useState<Record<string, string>>(() =>
    Object.fromEntries(Object.entries(preset?.templateValues ?? {}).map(([k, v]) => [k, v.defaultValue ?? ""])),
  );
  const [desktopMode, setDesktopMode] = useState<"direct" | "proxy">((storedMeta.claudeDesktopMode ?? preset?.mode) === "proxy" ? "proxy" : "direct");
  const [desktopRows, setDesktopRows] = useState<DesktopRouteRow[]>(() => routesFromMeta(storedMeta.claudeDesktopModelRoutes));
  const [customEndpoints, setCustomEndpoints] = useState<string[] | null>(null);
  const [autoSelect, setAutoSelect] = useState<boolean>(!!storedMeta.endpointAutoSelect);
  const [showKey, setShowKey] = useState(false);
  const [endpointsOpen, setEndpointsOpen] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [soft, setSoft] = useState<string[] | null>(null);
  const [conflict, setConflict] = useState<{ keys: string[]; opening: number } | null>(null);
  const [resolving, setResolving] = useState(false);
  const [inactive, setInactive] = useState(() => (Array.isArray(props.init.inactive) ? props.init.inactive.filter((e) => Array.isArray(e?.path) && e.path.length > 0) : []));
  // Problems of the section's JSON object fields, by field path.
  // The relay's key group for its Codex presets: a group id, "__manual", or undefined before a choice.
  const relaySite = adding && app === "codex" && typeof preset?.relaySite === "string" ? preset.relaySite : undefined;
  const [keyGroup, setKeyGroup] = useState<string | undefined>(undefined);
  const [fieldProblems, setFieldProblems] = useState<Record<string, JsonFieldProblem>>({});
  // Codex settings kept in the card's meta (reasoning of Chat upstreams, Anthropic options, cache routing).
  // A Copilot-backed Codex card picks its upstream format from the model's capabilities unless set.
  const [copilotFormat, setCopilotFormat] = useState<string>(storedMeta.codexCopilotApiFormat ?? "");
  const [codexMeta, setCodexMeta] = useState<Record<string, any>>(() =>
    Object.fromEntries(CODEX_META_KEYS.filter((k) => storedMeta[k] !== undefined).map((k) => [k, storedMeta[k]])),
  );
  const dirty = useRef(false);
  const touch = () => (dirty.current = true);
  // The page's navigation guard counts this form as an editor area while it is open.
  useEditorArea("provider-form");

  const parsed = useMemo(() => parseObject(configText), [configText]);
  const cfg = parsed ?? {};
  const endpoint = readEndpoint(app, cfg);
  const apiKey = readKey(app, cfg, authField);
  const localRouting = caps.localProxy && !official;
  const providerType: string | undefined = preset?.providerType ?? storedMeta.providerType;
  const authProvider = cardAuthProvider(app, providerType, official, endpoint);
  const accountStatus = useQuery({
    queryKey: qk.managedAuthStatus(authProvider ?? "none"),
    queryFn: () => invoke<ManagedAuthStatus>("auth_get_status", { authProvider }),
    enabled: !!authProvider,
    retry: false,
  });
  // The bound account: an id, "" to follow the tool's own login, undefined before a choice.
  const [binding, setBinding] = useState<string | undefined>(() =>
    storedMeta.authBinding?.accountId ?? storedMeta.githubAccountId ?? (adding && official && app === "codex" ? undefined : ""),
  );
  // A chosen GitHub account that disappeared from the list is no longer chosen.
  const listedAccounts = useRef<{ of: AuthProvider | null; accounts?: ManagedAuthAccount[] }>({ of: null });
  useEffect(() => {
    const now = accountStatus.data?.accounts;
    const before = listedAccounts.current.of === authProvider ? listedAccounts.current.accounts : undefined;
    if (authProvider === "github_copilot" && vanishedChoice(before, now, binding)) setBinding("");
    if (now) listedAccounts.current = { of: authProvider, accounts: now };
  }, [accountStatus.data, authProvider, binding]);

  const updateConfig = (f: (c: Record<string, any>) => Record<string, any>) => {
    if (!parsed) return;
    touch();
    setConfigText(pretty(f(parsed)));
  };

  const close = async () => {
    if (dirty.current) {
      const ok = await confirm({
        title: t("providerForm.unsavedTitle"), message: t("providerForm.unsavedMessage"),
        confirmText: t("providerForm.discardAndLeave"), cancelText: t("providerForm.keepEditing"),
      });
      if (!ok) return;
    }
    props.onClose();
  };
  const back = async () => {
    if (adding && props.pickerBar) {
      props.onBack();
      return;
    }
    await close();
  };

  // ---- submission ------------------------------------------------------------------------

  const meta = (): Record<string, unknown> => {
    const m: Record<string, unknown> = {};
    if (app === "claude" || app === "codex" || app === "gemini" || app === "agy") {
      if (storedMeta.commonConfigEnabled !== undefined) m.commonConfigEnabled = storedMeta.commonConfigEnabled;
    }
    // A Claude card pointed at the Copilot API is a Copilot card.
    if (providerType) m.providerType = providerType;
    else if (authProvider === "github_copilot") m.providerType = "github_copilot";
    const bound = authProvider ? authBinding(authProvider, binding) : undefined;
    if (bound) m.authBinding = bound;
    if (authProvider === "github_copilot" && binding) m.githubAccountId = binding;
    if (app === "claude") {
      if (apiFormat !== "anthropic") m.apiFormat = apiFormat;
      if (authField !== "ANTHROPIC_AUTH_TOKEN") m.apiKeyField = authField;
      if (isFullUrl) m.isFullUrl = true;
      const rows = normaliseStackRows(stackRows);
      if (rows.length) m.stackModels = rows;
      if (ROUTING_FORMATS.has(apiFormat) && apiFormat !== "gemini_native" && effort !== "auto") m.claudeReasoningEffort = effort;
    } else if (app === "codex") {
      if (providerType === "github_copilot" && copilotFormat) m.codexCopilotApiFormat = copilotFormat;
      if (!official) {
        m.apiFormat = apiFormat;
        // Only the options of the chosen upstream format are kept.
        for (const f of codexMetaFields(apiFormat)) if (codexMeta[f.path[0]] !== undefined) m[f.path[0]] = codexMeta[f.path[0]];
      }
    } else if (app === "claude-desktop") {
      if (!official) {
        m.claudeDesktopMode = desktopMode;
        if (desktopMode === "proxy") m.claudeDesktopModelRoutes = routesToMeta(desktopRows);
      }
    } else if (opencodeV2) {
      m.opencodeConfigFormat = "v2";
    }
    if (!["claude", "codex", "claude-desktop"].includes(app) && (storedMeta.apiFormat || preset?.apiFormat)) {
      m.apiFormat = storedMeta.apiFormat ?? preset?.apiFormat;
    }
    if (localRouting) {
      if (multiplier.trim() !== "") m.billingMultiplier = multiplier.trim();
      if (userAgent.trim() !== "") m.customUserAgent = userAgent.trim();
      const headers = headerOverrides.trim() ? parseObject(headerOverrides) : null;
      const body = bodyOverrides.trim() ? parseObject(bodyOverrides) : null;
      if (headers || body) m.localProxyRequestOverrides = { ...(headers ? { headers } : {}), ...(body ? { body } : {}) };
    }
    if (autoSelect) m.endpointAutoSelect = true;
    if (adding) {
      const now = Date.now();
      m.custom_endpoints = customEndpoints
        ? Object.fromEntries(customEndpoints.map((url) => [url, { url, addedAt: now, lastUsed: null }]))
        : candidatesOnAdd(preset?.endpointCandidates ?? [], endpoint, now);
    }
    return m;
  };

  const hardProblem = (config: Record<string, any>): Problem => {
    const checks: (() => Problem)[] = [];
    if (relaySite && keyGroup === undefined) checks.push(() => ({ key: "providerForm.fields.keyGroupRequired" }));
    if (localRouting) {
      checks.push(() => costMultiplierProblem(multiplier));
      checks.push(() => overridesProblem(headerOverrides, bodyOverrides));
    }
    if (app === "agy") checks.push(() => agyModelsProblem(config));
    // OMO plugin cards get their ids on add; they have no provider key.
    if (KEYED_TOOLS.has(app) && !omoCard) {
      const original = adding ? undefined : provider?.id;
      const locked = !adding && !!props.liveKeys?.includes(original ?? "");
      checks.push(() =>
        providerKeyProblem(app, {
          key: providerKey, taken: (props.takenKeys ?? []).filter((k) => k !== original), locked, original, loading: props.keysLoading,
        }),
      );
    }
    if (app === "copilot" && providerKey.trim() !== "") checks.push(() => copilotIdProblem(providerKey));
    if (authProvider)
      checks.push(() =>
        accountProblem(app, authProvider, { loading: accountStatus.isLoading, error: accountStatus.isError, status: accountStatus.data }, binding),
      );
    if (app === "hermes") checks.push(() => hermesEndpointProblem(endpoint));
    if (app === "opencode" && category !== "omo" && category !== "omo-slim" && !opencodeV2) {
      if (opencodeDefaults) checks.push(() => opencodeDefaultsProblem(providerKey.trim(), props.liveKeys));
      else if (adding) checks.push(() => opencodeNewProblem(config));
    }
    if (app === "copilot" && !official) checks.push(() => copilotModelsProblem(config));
    if (app === "codebuddy" && !official) checks.push(() => codebuddyProblem(config, props.otherModelIds ?? [], adding ? providerKey : undefined));
    if (app === "workbuddy" && !official && adding) checks.push(() => workbuddyKeyProblem(providerKey));
    if (app === "kimi" && !official) checks.push(() => kimiProblem(config));
    if (app === "workbuddy" && !official) checks.push(() => workbuddyProblem(config, props.modelOwners ?? {}));
    if (app === "zcode") checks.push(() => zcodeProblem(config, config.kind !== "ollama"));
    if (app === "claude-desktop" && !official)
      checks.push(() => (desktopMode === "proxy" ? desktopRoutesProblem(desktopRows) : desktopDirectProblem(config.env ?? {})));
    if (app === "grokbuild" && !official)
      checks.push(() => grokFieldsProblem(name, {
        endpoint: grokGet(config, "base_url"), key: grokGet(config, "api_key"), model: grokGet(config, "model"), contextWindow: grokGet(config, "context_window"),
      }));
    if (app === "grokbuild" && typeof config.config === "string") checks.push(() => grokTomlProblem(config.config));
    // JSON object fields of the tool's section (OMO's "Other Config") come last.
    for (const p of Object.values(fieldProblems)) checks.push(() => p);
    return firstProblem(checks);
  };

  const submit = async (force: boolean) => {
    if (submitting) return;
    const filled = applyTemplateValues(configText, templateValues);
    const config = parseObject(filled);
    if (!config) {
      const problem = (() => {
        try {
          JSON.parse(filled);
          return t("providerForm.json.notObject");
        } catch (e) {
          return (e as Error).message;
        }
      })();
      toast.error(problem);
      return;
    }
    // Codex talks Responses to the local side; the upstream format lives in the card's meta.
    if (app === "codex" && !official && typeof config.config === "string") {
      config.config = withWireApiResponses(config.config);
      config.config = withCatalogDefault(config.config, config.modelCatalog);
    }
    // Kimi names each model after the provider key: a changed key renames them all.
    if (app === "kimi" && providerKey.trim()) {
      const table = sectionFor(app, category)?.models;
      if (table) Object.assign(config, writeModelRows(config, table, modelRows(config, table), providerKey.trim()));
    }
    const hard = hardProblem(config);
    if (hard) {
      toast.error(problemText(t, hard));
      return;
    }
    if (!force) {
      const missingTemplateLabels = Object.entries(preset?.templateValues ?? {})
        .filter(([k]) => (templateValues[k] ?? "").trim() === "")
        .map(([, v]) => v.label);
      const issues = softIssues({
        app, name, category, endpoint, apiKey, missingTemplateLabels,
        managedAccount: !!providerType || !!storedMeta.authBinding || authProvider === "github_copilot",
        aggregation: props.aggregation, aggregationModels: normaliseStackRows(stackRows).length,
      });
      if (issues.length) {
        setSoft(issues.map((p) => problemText(t, p)));
        return;
      }
    }
    await send(config, "refuse");
  };

  const send = async (config: Record<string, any>, policy: ConflictPolicy) => {
    // Tools that keep every provider in their own file know it by its key: a new one needs it.
    if (adding && caps.additive && ID_FROM_KEY.has(app) && app !== "copilot" && !official && !omoCard && !providerKey.trim()) {
      toast.error(t("providerForm.addFailed", { error: t("providerForm.keyRequiredFor", { app }) }));
      return;
    }
    const id = adding ? ID_FROM_KEY.has(app) && !omoCard && providerKey.trim() ? providerKey.trim() : crypto.randomUUID() : provider!.id;
    const p = buildProvider({
      id, values: { name, websiteUrl, notes, icon, iconColor }, settingsConfig: config,
      preset: adding && preset
        ? {
            id: preset.name, category: preset.category, isPartner: preset.isPartner,
            // The key typed in the form is the one the card is saved under.
            providerKey: ID_FROM_KEY.has(app) && !omoCard && providerKey.trim() ? providerKey.trim() : preset.providerKey,
            suggestedDefaults: app === "openclaw" ? rewriteSuggestedDefaults(preset.suggestedDefaults, preset.providerKey ?? "", providerKey.trim()) : preset.suggestedDefaults,
          }
        : adding ? { category: "custom" } : null,
      meta: meta(), adding,
    });
    if (adding) p.createdAt = Date.now();
    else {
      if (provider?.category && !p.category) p.category = provider.category;
      if (provider?.sortIndex !== undefined) p.sortIndex = provider.sortIndex;
      if (provider?.createdAt !== undefined) p.createdAt = provider.createdAt;
    }
    const editorSave = usesEditorSave(caps.editorView, app, adding) && props.init.base !== undefined
      ? { base: props.init.base, onConflict: policy }
      : undefined;
    setSubmitting(true);
    try {
      if (adding && official && (app === "claude-desktop" || app === "grokbuild")) {
        // The official card is a seed: created once, never duplicated.
        const inserted = await invoke<boolean>(app === "claude-desktop" ? "ensure_claude_desktop_official_provider" : "ensure_grokbuild_official_provider");
        // The seed must be there afterwards, whether it was made now or before.
        const seedId = app === "claude-desktop" ? "claude-desktop-official" : "grokbuild-official";
        const list = await invoke<Record<string, unknown>>("get_providers", { app });
        if (!list || !(seedId in list)) throw new Error(t(app === "claude-desktop" ? "providerForm.desktopSeedMissing" : "providerForm.grokSeedMissing"));
        if (inserted === false) toast.info(t("providerForm.alreadyExists"));
        else toast.success(t("providerForm.added"));
      } else if (adding) {
        await invoke("add_provider", { provider: withCodingPlanScript(app, p, readEndpoint(app, config)), app, addToLive: caps.additive, ...(editorSave ? { editorSave } : {}) });
        toast.success(t("providerForm.added"));
        if (app === "openclaw") void registerOpenClawDefaults(p.suggestedDefaults);
      } else {
        const originalId = provider!.id;
        let sent = p;
        if (["opencode", "openclaw", "pi"].includes(app) && providerKey.trim() && providerKey.trim() !== originalId) sent = { ...p, id: providerKey.trim() };
        await invoke("update_provider", { provider: sent, app, originalId, ...(editorSave ? { editorSave } : {}) });
        toast.success(t("providerForm.updated"));
        if (app === "openclaw") void registerOpenClawLiveModels(String(sent.id));
      }
      await qc.invalidateQueries({ queryKey: qk.providers(app) });
      dirty.current = false;
      setConflict(null);
      props.onDone();
    } catch (e) {
      const text = errorText(e);
      const keys = parseLiveEditConflict(text);
      if (keys && editorSave) {
        setConflict({ keys, opening: props.opening });
        pendingConfig.current = config;
      } else {
        toast.error(t(adding ? "providerForm.addFailed" : "providerForm.updateFailed", { error: text }));
      }
    } finally {
      setSubmitting(false);
    }
  };
  const pendingConfig = useRef<Record<string, any> | null>(null);

  const resolve = async (policy: ConflictPolicy) => {
    if (!pendingConfig.current) return;
    setResolving(true);
    try {
      setConflict(null);
      await send(pendingConfig.current, policy);
    } finally {
      setResolving(false);
    }
  };

  // ---- fields ---------------------------------------------------------------------------

  // Pi-family forms report readiness; the submit button waits for it.
  const piFamily = app === "pi" || app === "omp";
  const piNotReady = piFamily
    ? piProblem(cfg, {
        key: providerKey,
        taken: (props.takenKeys ?? []).filter((k) => adding || k !== provider?.id),
        fromPreset: adding && !!preset,
        chosen: !adding || preset !== undefined,
      })
    : null;
  // Tools name the address after what they send to it.
  const endpointLabel = app === "workbuddy" ? t("providerForm.fields.requestUrl") : app === "opencode" || app === "zcode" ? t("providerForm.fields.baseUrl") : t("providerForm.endpoint");
  const keyUrl = preset?.apiKeyUrl && category !== "official" ? preset.apiKeyUrl : undefined;
  const subtitle = props.aggregation ? t("providerForm.aggregationSubtitle", { app: APP_NAMES[app] }) : APP_NAMES[app];
  const editorLanguage: EditorLanguage = "json";
  const [fetching, setFetching] = useState(false);
  const [fetched, setFetched] = useState<FetchedModel[] | null>(null);
  // The card's model list the picker edits: the aggregation rows for Claude, else the model
  // table of the tool's section, else the configuration's own list where it has one.
  const modelTable = app === "codex" ? CODEX_CATALOG.models : sectionFor(app, category)?.models;
  // Tools with one model field get the searchable dropdown instead of the list picker.
  const singleModel: ((c: Record<string, any>, id: string) => Record<string, any>) | null =
    app === "grokbuild" ? (c, id) => grokSet(c, "model", JSON.stringify(id))
    : app === "gemini" ? (c, id) => ({ ...c, env: { ...(c.env ?? {}), GEMINI_MODEL: id } })
    : null;
  const cardModels = (): string[] =>
    app === "claude" ? normaliseStackRows(stackRows).map((r) => r.model)
    : modelTable ? modelRows(cfg, modelTable).map((r) => r.id)
    : Array.isArray(cfg.models) ? cfg.models.map((m: any) => (typeof m === "string" ? m : m?.id)).filter(Boolean) : [];
  // The public model catalogue, kept an hour; unavailable, it contributes nothing.
  const catalogue = () =>
    qc.fetchQuery({ queryKey: qk.modelsDev(), queryFn: async () => JSON.parse(await invoke<string>("fetch_models_dev")) as unknown, staleTime: 3_600_000 })
      .then(catalogueLimits, () => ({}));
  const applyModels = async (ids: string[]) => {
    touch();
    if (app === "claude") {
      const keep = normaliseStackRows(stackRows).filter((r) => ids.includes(r.model));
      setStackRows([...keep, ...ids.filter((id) => !keep.some((r) => r.model === id)).map((model) => ({ model }))]);
    } else if (modelTable && parsed) {
      // Limits come from the provider's own list, else from the preset's models, else from the
      // public model catalogue (consulted only for new models still without limits).
      const fromPreset = presetLimits(preset?.settingsConfig?.models);
      const fromProvider = Object.fromEntries(
        (fetched ?? []).filter((m) => m.contextWindow || m.maxOutput).map((m) => [m.id, { contextWindow: m.contextWindow, maxOutput: m.maxOutput }]),
      );
      const known = cardModels();
      const open = modelTable.limits ? ids.filter((id) => !known.includes(id) && !fromProvider[id] && !fromPreset[id]) : [];
      const fromCatalogue = open.length ? await catalogue() : {};
      const { limits, from } = mergeLimits(ids, [["provider", fromProvider], ["preset", fromPreset], ["catalogue", fromCatalogue, true]]);
      const base = parseObject(configTextRef.current);
      if (!base) return;
      const r = applyPickedModels(base, modelTable, ids, limits, providerKey.trim());
      setConfigText(pretty(r.cfg));
      if (r.filled.length) {
        const kinds = new Set(r.filled.map((id) => from[id]));
        const source = t(kinds.has("provider") ? "providerForm.models.sourceProvider" : kinds.has("preset") ? "providerForm.models.sourcePreset" : "providerForm.models.sourceCatalogue");
        toast.info(t(r.filled.length === 1 ? "providerForm.models.filledOne" : "providerForm.models.filledMany", { count: r.filled.length, model: r.filled[0], source }));
      }
    } else if (Array.isArray(cfg.models)) {
      updateConfig((c) => ({ ...c, models: ids.map((id) => c.models.find((m: any) => (typeof m === "string" ? m : m?.id) === id) ?? { id }) }));
    }
  };
  const fetchModels = async () => {
    const need = fetchPrerequisite(endpoint, apiKey);
    if (need) {
      toast.error(t(need));
      return;
    }
    setFetching(true);
    try {
      const headers = headerOverrides.trim() ? parseObject(headerOverrides) : null;
      const list = await invoke<unknown[]>("fetch_models_for_config", {
        baseUrl: endpoint, apiKey, isFullUrl, modelsUrl: modelsUrlFor(endpoint, preset?.modelsUrl) ?? null, customUserAgent: userAgent || null,
        apiFormat: fetchFormat(app, apiFormat, authField) ?? null,
        requestHeaders: headers && Object.keys(headers).length ? headers : null, includeNonChatModels: false,
      });
      const models = fetchedModels(list);
      if (models.length) {
        toast.success(t("providerForm.models.found", { count: models.length }));
        setFetched(models);
      } else toast.info(t("providerForm.models.none"));
    } catch (e) {
      toast.error(t(fetchErrorKey(errorText(e))));
    } finally {
      setFetching(false);
    }
  };

  return (
    <Panel
      title={props.title}
      subtitle={subtitle}
      backLabel={adding && props.pickerBar ? t("providerForm.backToPresets") : t("providerForm.backToProviders")}
      onBack={back}
      onClose={close}
      footer={
        <>
          <button type="button" className="btn" onClick={close}>{t("common.cancel")}</button>
          <button type="button" className="btn btn-primary" disabled={submitting || !!piNotReady} onClick={() => void submit(false)}>
            {submitting && <span aria-hidden className="animate-spin">◌</span>}
            {adding ? t("providerForm.add") : t("providerForm.save")}
          </button>
        </>
      }
    >
      <form className="mx-auto max-w-3xl space-y-4" data-editor-area="provider-form" onSubmit={(e) => e.preventDefault()} onChange={touch}>
        {props.pickerBar}
        {props.init.notice && <p className="rounded-md bg-amber-50 p-2 text-sm text-amber-800 dark:bg-amber-950 dark:text-amber-200">{props.init.notice}</p>}
        {props.isCurrent && IN_USE_NOTICE.has(app) && (
          <p className="rounded-md bg-sky-50 p-2 text-sm text-sky-800 dark:bg-sky-950 dark:text-sky-200">
            {LIVE_FILES[app] && !props.takenOver ? (
              <>
                {t("providerForm.inUseWritesTo")} <code>{LIVE_FILES[app]}</code>
                {t("providerForm.inUseRightAway")}
              </>
            ) : (
              t("providerForm.inUseNoFile")
            )}
          </p>
        )}
        <Field label={t("providerForm.name")}>
          <input className="input" value={name} placeholder={t("providerForm.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
        </Field>
        <Field label={t("providerForm.websiteUrl")}>
          <input className="input" value={websiteUrl} placeholder={t("providerForm.websitePlaceholder")} onChange={(e) => setWebsiteUrl(e.target.value)} />
        </Field>
        <Field label={t("providerForm.notes")}>
          <input className="input" value={notes} placeholder={t("providerForm.notesPlaceholder")} onChange={(e) => setNotes(e.target.value)} />
        </Field>
        <div className="flex items-center gap-2">
          {icon.startsWith("data:image/") ? <img src={icon} alt="" width={32} height={32} /> : icon ? <span className="badge">{icon}</span> : null}
          <button type="button" className="btn btn-sm" onClick={() => setIconsOpen(true)}>
            {icon ? t("providerForm.changeIcon") : t("providerForm.selectIcon")}
          </button>
        </div>
        {ID_FROM_KEY.has(app) && !omoCard && (
          <Field label={app === "codebuddy" ? t("providerForm.fields.modelId") : t("providerForm.providerKey")}>
            <input
              className="input" value={providerKey} placeholder={t("providerForm.providerKeyPlaceholder")}
              // Only OpenCode, OpenClaw and Pi cards may take a new key when edited, and not once in the tool's file.
              disabled={!adding && (!["opencode", "openclaw", "pi"].includes(app) || !!props.liveKeys?.includes(provider?.id ?? ""))}
              onChange={(e) => setProviderKey(e.target.value)}
            />
          </Field>
        )}
        {app === "zcode" && <p className="text-xs text-zinc-500">{t("providerForm.zcodeLiveNote")}</p>}
        {piNotReady && <p className="text-xs text-amber-700" role="status">{problemText(t, piNotReady)}</p>}
        {Object.entries(preset?.templateValues ?? {}).map(([k, v]) => (
          <Field key={k} label={t("providerForm.templateParam", { name: v.label })}>
            <input className="input" value={templateValues[k] ?? ""} placeholder={v.placeholder} onChange={(e) => setTemplateValues((s) => ({ ...s, [k]: e.target.value }))} />
          </Field>
        ))}
        {official ? (
          app !== "claude-desktop" && <p className="text-sm text-zinc-500">{app === "codex" ? t("providerForm.codexOfficialNoKey") : t("providerForm.officialNoKey")}</p>
        ) : (
          hasEndpointField(app) && (
            <>
              <Field label={endpointLabel}>
                <div className="flex gap-2">
                  <input className="input flex-1" aria-label={endpointLabel} value={endpoint} onChange={(e) => updateConfig((c) => writeEndpoint(app, c, e.target.value))} />
                  <button type="button" className="btn btn-sm" onClick={() => setEndpointsOpen(true)}>{t("providerForm.manageEndpoints")}</button>
                </div>
              </Field>
              <Field label={t("providerForm.apiKey")}>
                <div className="flex gap-2">
                  <input
                    className="input flex-1" aria-label={t("providerForm.apiKey")} type={showKey ? "text" : "password"} value={apiKey}
                    placeholder={t("providerForm.apiKeyPlaceholder")} autoComplete="off"
                    onChange={(e) => updateConfig((c) => writeKey(app, c, e.target.value, authField))}
                  />
                  <button type="button" className="iconbtn" aria-label={showKey ? t("providerForm.hideKey") : t("providerForm.showKey")} onClick={() => setShowKey((s) => !s)}>
                    {showKey ? <EyeOffIcon /> : <EyeIcon />}
                  </button>
                  <button
                    type="button" className="iconbtn" aria-label={t("common.copy")}
                    onClick={() => navigator.clipboard?.writeText(apiKey).then(() => toast.success(t("providerForm.keyCopied")), () => toast.error(t("providerForm.keyCopyFailed")))}
                  >
                    <CopyIcon />
                  </button>
                </div>
                {keyUrl && <KeyLink url={keyUrl} label={t("providerForm.getApiKey")} />}
                {preset?.isPartner && preset.partnerPromotionKey && (
                  <p className="text-xs text-amber-700">{t(`providerForm.partnerPromotion.${preset.partnerPromotionKey}`, { defaultValue: "" })}</p>
                )}
              </Field>
              <button type="button" className="btn btn-sm" disabled={fetching} onClick={fetchModels}>{t("providerForm.models.fetch")}</button>
            </>
          )
        )}
        {authProvider && (
          <AccountSelect
            provider={authProvider} status={accountStatus.data} loading={accountStatus.isLoading}
            error={accountStatus.isError ? errorText(accountStatus.error) : null}
            follow={
              authProvider === "claude_official" ? "claude" : authProvider === "codex_oauth" && official ? "codex"
              : authProvider === "agy_oauth" ? "agy" : authProvider === "xai_oauth" && app === "grokbuild" ? "grok" : null
            }
            value={binding} onChange={(v) => { touch(); setBinding(v); }}
            onManage={props.onManageAccounts ? () => props.onManageAccounts!(authProvider) : undefined}
          />
        )}
        {app === "claude-desktop" && official && <p className="text-sm text-zinc-500">{t("providerForm.desktop.official")}</p>}
        {app === "claude-desktop" && !official && (
          <ClaudeDesktopSection
            mode={desktopMode} onMode={(m) => { touch(); setDesktopMode(m); }}
            env={(cfg.env ?? {}) as Record<string, unknown>} onEnv={(env) => updateConfig((c) => ({ ...c, env }))}
            rows={desktopRows} onRows={(r) => { touch(); setDesktopRows(r); }}
          />
        )}
        {app === "hermes" && hermesBuiltInKey(providerKey) && (
          <p className="text-xs text-amber-700" role="status">{t("providerForm.fields.hermesBuiltIn", { key: providerKey.trim() })}</p>
        )}
        {ownedSkipped.length > 0 && (
          <p className="text-xs text-amber-700" role="status">{t("providerForm.fields.workbuddySkipped", { models: ownedSkipped.join(", ") })}</p>
        )}
        {app === "dsh" && official && <p className="text-sm text-zinc-500">{t("providerForm.fields.dshAccount")}</p>}
        {app === "kimi" && official && <p className="text-sm text-zinc-500">{t("providerForm.fields.kimiOfficial")}</p>}
        {app === "qoder" && <QoderEditionNote />}
        {parsed && (() => {
          let section = opencodeV2 ? undefined : sectionFor(app, category);
          if (opencodeV2) return <p className="text-xs text-zinc-500">{t("providerForm.fields.opencodeV2")}</p>;
          if (!section) return null;
          const keyed = app === "opencode" && category !== "omo" && category !== "omo-slim";
          if (keyed && opencodeDefaults) section = { ...section, fields: section.fields.filter((f) => f.path[0] !== "npm"), models: undefined };
          return (
            <>
            {keyed && (
              <label className="flex items-center gap-2 text-sm">
                <input
                  type="checkbox" checked={!!opencodeDefaults}
                  onChange={(e) => {
                    touch();
                    setOpencodeDefaults(e.target.checked);
                    if (e.target.checked) setConfigText(pretty(withoutOpencodeDefinition(parsed)));
                  }}
                />
                {t("providerForm.opencode.useDefaults")}
              </label>
            )}
            <ToolFields
              spec={section} cfg={parsed} providerKey={providerKey.trim()}
              onCfg={(c) => { touch(); setConfigText(pretty(c)); }}
              onProblem={(path, p) => setFieldProblems((m) => {
                if ((m[path]?.key ?? null) === (p?.key ?? null)) return m;
                const next = { ...m };
                if (p) next[path] = p;
                else delete next[path];
                return next;
              })}
            />
            </>
          );
        })()}
        {app === "codex" && !official && (
          <Field label={t("providerForm.upstreamFormat")}>
            <select className="input" value={apiFormat} onChange={(e) => { touch(); setApiFormat(e.target.value); }}>
              <option value="openai_responses">{t("providerForm.codexResponses")}</option>
              <option value="openai_chat">{t("providerForm.codexChat")}</option>
              <option value="anthropic">{t("providerForm.codexAnthropic")}</option>
            </select>
          </Field>
        )}
        {app === "codex" && providerType === "github_copilot" && (
          <Field label={t("providerForm.upstreamFormat")}>
            <select className="input" value={copilotFormat} onChange={(e) => { touch(); setCopilotFormat(e.target.value); }}>
              <option value="">{t("providerForm.fields.copilotAuto")}</option>
              <option value="openai_responses">{t("providerForm.codexResponses")}</option>
              <option value="openai_chat">{t("providerForm.codexChat")}</option>
              <option value="anthropic">{t("providerForm.codexAnthropic")}</option>
            </select>
          </Field>
        )}
        {app === "grokbuild" && !official && parsed && (
          <div className="grid grid-cols-2 gap-3">
            {([["model", "providerForm.grok.model", true], ["name", "providerForm.fields.displayName", true], ["api_backend", "providerForm.grok.backend", true], ["context_window", "providerForm.grok.contextWindowField", false]] as const).map(([key, label, quoted]) => (
              <Field key={key} label={t(label)}>
                <input
                  className="input" aria-label={t(label)} value={grokGet(cfg, key)}
                  onChange={(e) => {
                    const v = e.target.value.trim();
                    // A context window that is not a count is written as text, for the checks to name it.
                    updateConfig((c) => grokSet(c, key, v === "" ? null : quoted || !/^\d+$/.test(v) ? JSON.stringify(v) : v));
                  }}
                />
              </Field>
            ))}
          </div>
        )}
        {app === "codex" && !official && parsed && typeof cfg.config === "string" && (
          <>
            {relaySite && (
              <KeyGroupPicker
                site={relaySite} value={keyGroup}
                onChange={(v, g) => {
                  touch();
                  setKeyGroup(v);
                  if (g) updateConfig((c) => ({ ...c, config: setTomlTopString(String(c.config ?? ""), "model", groupModel(g)) }));
                }}
              />
            )}
            <label className="flex items-center gap-2 text-sm">
              <input
                type="checkbox" checked={remoteCompaction(cfg.config)}
                onChange={(e) => updateConfig((c) => ({ ...c, config: withRemoteCompaction(String(c.config ?? ""), e.target.checked) }))}
              />
              {t("providerForm.fields.codexRemoteCompaction")}
            </label>
            <Field label={t("providerForm.fields.codexDefaultModel")}>
              <input
                className="input" aria-label={t("providerForm.fields.codexDefaultModel")} value={tomlTopString(cfg.config, "model")}
                onChange={(e) => updateConfig((c) => ({ ...c, config: setTomlTopString(String(c.config ?? ""), "model", e.target.value.trim()) }))}
              />
            </Field>
            <div className="grid grid-cols-2 gap-3">
              <Field label={t("providerForm.fields.codexSubagentModel")}>
                <input
                  className="input" aria-label={t("providerForm.fields.codexSubagentModel")} value={tomlValue(cfg.config, "agents", "default_subagent_model")}
                  onChange={(e) => updateConfig((c) => ({ ...c, config: setTomlValue(String(c.config ?? ""), "agents", "default_subagent_model", e.target.value.trim() ? JSON.stringify(e.target.value.trim()) : null) }))}
                />
              </Field>
              <Field label={t("providerForm.fields.codexSubagentEffort")}>
                <select
                  className="input" value={tomlValue(cfg.config, "agents", "default_subagent_reasoning_effort")}
                  onChange={(e) => updateConfig((c) => ({ ...c, config: setTomlValue(String(c.config ?? ""), "agents", "default_subagent_reasoning_effort", e.target.value ? JSON.stringify(e.target.value) : null) }))}
                >
                  <option value="">{t("providerForm.fields.cacheAuto")}</option>
                  {["minimal", "low", "medium", "high", "xhigh"].map((v) => <option key={v} value={v}>{v}</option>)}
                </select>
              </Field>
            </div>
            <Field label={t("providerForm.fields.codexSubagentLimit")}>
              <input
                className="input w-32" type="number" min={1} step={1} aria-label={t("providerForm.fields.codexSubagentLimit")}
                value={tomlValue(cfg.config, "agents", "max_threads")}
                onChange={(e) => {
                  const n = Number(e.target.value);
                  updateConfig((c) => ({ ...c, config: setTomlValue(String(c.config ?? ""), "agents", "max_threads", e.target.value.trim() !== "" && Number.isInteger(n) && n > 0 ? String(n) : null) }));
                }}
              />
              <p className="text-xs text-zinc-500">
                {t("providerForm.fields.codexSubagentLimitHint")}
                {codexRouted && ` ${t("providerForm.fields.codexSubagentLimitRouting")}`}
              </p>
            </Field>
            <ToolFields
              spec={CODEX_CATALOG} cfg={parsed} providerKey=""
              onCfg={(c) => { touch(); setConfigText(pretty(c)); }} onProblem={() => {}}
            />
            <ToolFields
              spec={{ fields: codexMetaFields(apiFormat) }} cfg={codexMeta} providerKey=""
              onCfg={(m) => { touch(); setCodexMeta(m); }} onProblem={() => {}}
            />
          </>
        )}
        {app === "agy" && !official && parsed && (
          <AgySection gateway={cfg.gateway ?? {}} onGateway={(gateway) => updateConfig((c) => ({ ...c, gateway }))} />
        )}
        {app === "claude" && !official && (
          <ClaudeSection
            env={(cfg.env ?? {}) as Record<string, unknown>}
            onEnv={(env) => updateConfig((c) => ({ ...c, env }))}
            authField={authField}
            onAuthField={(f) => {
              updateConfig((c) => ({ ...c, env: withAuthField(c.env ?? {}, authField, f) }));
              setAuthField(f);
            }}
            apiFormat={apiFormat}
            onApiFormat={(f) => { touch(); setApiFormat(f); }}
            isFullUrl={isFullUrl}
            onFullUrl={(v) => { touch(); setIsFullUrl(v); }}
            effort={effort}
            onEffort={(v) => { touch(); setEffort(v); }}
            aggregation={!!props.aggregation}
            stackRows={stackRows}
            onStackRows={(r) => { touch(); setStackRows(r); }}
            directInUse={!!props.isCurrent && !props.takenOver}
            hideAttribution={cfg.includeCoAuthoredBy === false}
            onHideAttribution={(v) => updateConfig((c) => {
              const next = { ...c };
              if (v) next.includeCoAuthoredBy = false;
              else delete next.includeCoAuthoredBy;
              return next;
            })}
          />
        )}
        {localRouting && (
          <details className="rounded-md border border-zinc-200 p-3 dark:border-zinc-800">
            <summary className="cursor-pointer text-sm font-medium">{t("providerForm.advanced")}</summary>
            <div className="mt-3 space-y-3">
              <Field label={t("providerForm.routing.multiplier")}>
                <input className="input" inputMode="decimal" placeholder="1" value={multiplier} onChange={(e) => setMultiplier(e.target.value)} />
              </Field>
              <Field label={t("providerForm.routing.userAgent")}>
                <input className="input" value={userAgent} onChange={(e) => setUserAgent(e.target.value)} />
                {userAgentIgnored(userAgent) && <p className="text-xs text-amber-700">{t("providerForm.routing.userAgentIgnored")}</p>}
              </Field>
              <p className="text-sm font-medium">{t("providerForm.routing.overrides")}</p>
              <Field label={t("providerForm.routing.headerOverrides")}>
                <textarea className="input font-mono" rows={3} value={headerOverrides} onChange={(e) => setHeaderOverrides(e.target.value)} />
              </Field>
              <Field label={t("providerForm.routing.bodyOverrides")}>
                <textarea className="input font-mono" rows={3} value={bodyOverrides} onChange={(e) => setBodyOverrides(e.target.value)} />
              </Field>
            </div>
          </details>
        )}
        {inactive.length > 0 && (
          <div className="rounded-md border border-dashed border-zinc-300 p-2 text-xs dark:border-zinc-700">
            <p className="text-zinc-500">{t("providerForm.inactiveHint")}</p>
            <ul className="mt-1 space-y-1">
              {inactive.map((e) => (
                <li key={e.path.join(".")}>
                  <button
                    type="button" className="font-mono text-sky-700 hover:underline" title={t("providerForm.addToGlobal")}
                    onClick={() => {
                      updateConfig((c) => setPath(c, e.path, e.value));
                      setInactive((l) => l.filter((x) => x !== e));
                    }}
                  >
                    {e.path.join(".")} = {JSON.stringify(e.value)}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
        {app === "kimi" && parsed ? (
          <KimiEditor cfg={parsed} providerKey={providerKey.trim()} onCfg={(c) => { touch(); setConfigText(pretty(c)); }} />
        ) : (app === "gemini" || app === "agy") && parsed ? (
          <GeminiEditors cfg={parsed} onCfg={(c) => { touch(); setConfigText(pretty(c)); }} />
        ) : (app === "codex" || app === "grokbuild") && parsed ? (
          <ToolFileEditors app={app} cfg={parsed} onCfg={(c) => { touch(); setConfigText(pretty(c)); }} />
        ) : (
          <Field label={t("providerForm.config")}>
            {app === "claude" && caps.editorView && <p className="mb-1 text-xs text-zinc-500">{t("providerForm.claudeEditorNote")}</p>}
            <JsonEditor
              value={configText} language={editorLanguage} rows={12} validate label={t("providerForm.config")}
              onChange={(v) => { touch(); setConfigText(v); }}
            />
          </Field>
        )}
      </form>
      {fetched && (
        singleModel ? (
          <ModelSelect fetched={fetched} onPick={(id) => updateConfig((c) => singleModel(c, id))} onClose={() => setFetched(null)} />
        ) : (
          <ModelPicker fetched={fetched} current={cardModels()} onApply={applyModels} onRefetch={() => { setFetched(null); void fetchModels(); }} onClose={() => setFetched(null)} />
        )
      )}
      {iconsOpen && <IconPicker current={icon} onSelect={(v) => { touch(); setIcon(v); }} onClose={() => setIconsOpen(false)} />}
      {endpointsOpen && (
        <EndpointManager
          app={app}
          providerId={adding ? undefined : provider?.id}
          candidates={preset?.endpointCandidates ?? []}
          current={endpoint}
          autoSelect={autoSelect}
          onAutoSelect={setAutoSelect}
          onSelect={(url) => updateConfig((c) => writeEndpoint(app, c, url))}
          onCustomList={(list) => setCustomEndpoints(list)}
          onClose={() => setEndpointsOpen(false)}
        />
      )}
      <Dialog.Root open={!!soft} onOpenChange={(o) => !o && setSoft(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
          <Dialog.Content className="fixed left-1/2 top-1/2 z-[61] w-[460px] max-w-[90vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
            <Dialog.Title className="text-base font-semibold">{t("providerForm.soft.title")}</Dialog.Title>
            <ul className="mt-3 list-disc space-y-1 pl-5 text-sm">
              {(soft ?? []).map((s) => <li key={s}>{s}</li>)}
            </ul>
            <Dialog.Description className="mt-3 text-sm text-zinc-600 dark:text-zinc-300">{t("providerForm.soft.footer")}</Dialog.Description>
            <div className="mt-5 flex justify-end gap-2">
              <button className="btn" onClick={() => setSoft(null)}>{t("common.cancel")}</button>
              <button className="btn btn-primary" onClick={() => { setSoft(null); void submit(true); }}>{t("providerForm.soft.saveAnyway")}</button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      <Dialog.Root open={!!conflict && conflict.opening === props.opening} onOpenChange={(o) => !o && !resolving && setConflict(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
          <Dialog.Content className="fixed left-1/2 top-1/2 z-[61] w-[500px] max-w-[90vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
            <Dialog.Title className="text-base font-semibold">{t("providerForm.conflict.title")}</Dialog.Title>
            <Dialog.Description className="mt-2 text-sm text-zinc-600 dark:text-zinc-300">{t("providerForm.conflict.message")}</Dialog.Description>
            <ul className="mt-3 list-disc space-y-1 pl-5 text-sm">
              {(conflict?.keys ?? []).map((k) => <li key={k} className="font-mono">{k}</li>)}
            </ul>
            <div className="mt-5 flex justify-end gap-2">
              <button className="btn" disabled={resolving} onClick={() => setConflict(null)}>{t("common.cancel")}</button>
              <button className="btn" disabled={resolving} onClick={() => void resolve("keepTheirs")}>{t("providerForm.conflict.keepTheirs")}</button>
              <button className="btn btn-primary" disabled={resolving} onClick={() => void resolve("keepMine")}>{t("providerForm.conflict.keepMine")}</button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </Panel>
  );
}

// Links from presets open only when they are web addresses; anything else stays plain text.
export function KeyLink(props: { url: string; label: string }) {
  const safe = safeWebUrl(props.url);
  if (!safe) return <span className="text-xs text-zinc-500">{props.label}: {props.url}</span>;
  return (
    <a
      href={safe}
      className="text-xs text-sky-600 hover:underline"
      onClick={(e) => {
        e.preventDefault();
        void invoke("open_external", { url: safe }).catch(() => {});
      }}
    >
      {props.label}
    </a>
  );
}

// Codex keeps `auth` (JSON) and `config` (TOML text); Grok Build keeps its config.toml text.
// Each file gets its own editor; the stored configuration is rebuilt from them.
function ToolFileEditors(props: { app: AppId; cfg: Record<string, any>; onCfg(c: Record<string, any>): void }) {
  const { t } = useTranslation();
  const { cfg } = props;
  const [authText, setAuthText] = useState(() => pretty(cfg.auth ?? {}));
  const toml = typeof cfg.config === "string" ? cfg.config : "";
  useEffect(() => {
    // Fields above may change the key; keep the auth editor in step unless it holds an edit in progress.
    const current = parseObject(authText);
    if (current && JSON.stringify(current) !== JSON.stringify(cfg.auth ?? {})) setAuthText(pretty(cfg.auth ?? {}));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cfg.auth]);
  const grokProblem = props.app === "grokbuild" && toml.trim() !== "" ? grokTomlProblem(toml) : null;
  return (
    <>
      {props.app === "codex" && (
        <Field label={t("providerForm.codexAuth")}>
          <JsonEditor
            value={authText} rows={4} validate label={t("providerForm.codexAuth")}
            onChange={(v) => {
              setAuthText(v);
              const o = parseObject(v);
              if (o) props.onCfg({ ...cfg, auth: o });
            }}
          />
        </Field>
      )}
      <Field label={props.app === "codex" ? t("providerForm.codexConfig") : t("providerForm.grokConfig")}>
        <JsonEditor value={toml} language="toml" rows={10} label="config.toml" onChange={(v) => props.onCfg({ ...cfg, config: v })} />
        {grokProblem && <p className="text-xs text-red-600" role="alert">{problemText(t, grokProblem)}</p>}
      </Field>
    </>
  );
}

// Kimi Code's card as the TOML it becomes: edits that parse and stay within the card's own
// tables are taken over; others are shown as errors and not written.
function KimiEditor(props: { cfg: Record<string, any>; providerKey: string; onCfg(c: Record<string, any>): void }) {
  const { t } = useTranslation();
  const render = () => kimiToToml(props.cfg, props.providerKey);
  const [text, setText] = useState(render);
  const [problem, setProblem] = useState<string | null>(null);
  const shown = useRef(JSON.stringify(props.cfg));
  useEffect(() => {
    // Fields above changed the card: show it afresh unless the text already says the same.
    const now = JSON.stringify(props.cfg);
    if (now !== shown.current) {
      shown.current = now;
      setText(render());
      setProblem(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.cfg, props.providerKey]);
  return (
    <Field label="config.toml">
      <p className="text-xs text-zinc-500">{t("providerForm.fields.kimiScope", { key: props.providerKey || "provider" })}</p>
      <JsonEditor
        value={text} language="toml" rows={10} label="config.toml"
        onChange={(v) => {
          setText(v);
          const r = kimiFromToml(v, props.providerKey);
          if ("config" in r) {
            setProblem(null);
            const next = { ...props.cfg, ...r.config };
            shown.current = JSON.stringify(next);
            props.onCfg(next);
          } else setProblem("scope" in r ? t("providerForm.fields.kimiScope", { key: props.providerKey || "provider" }) : r.error);
        }}
      />
      {problem && <p className="text-xs text-red-600" role="alert">{problem}</p>}
    </Field>
  );
}

// Gemini CLI and Antigravity keep `env` (the .env variables) and `config` (settings.json).
function GeminiEditors(props: { cfg: Record<string, any>; onCfg(c: Record<string, any>): void }) {
  const { t } = useTranslation();
  const { cfg } = props;
  const [envText, setEnvText] = useState(() => envToText(cfg.env));
  const [settingsText, setSettingsText] = useState(() => pretty(cfg.config ?? {}));
  useEffect(() => {
    // The endpoint and key fields above write into `env`; follow them unless the text already says the same.
    if (JSON.stringify(textToEnv(envText)) !== JSON.stringify(cfg.env ?? {})) setEnvText(envToText(cfg.env));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cfg.env]);
  return (
    <>
      <Field label={t("providerForm.geminiEnv")}>
        <JsonEditor
          value={envText} language="plain" rows={4} label={t("providerForm.geminiEnv")} showFormat={false}
          onChange={(v) => { setEnvText(v); props.onCfg({ ...cfg, env: textToEnv(v) }); }}
        />
      </Field>
      <Field label={t("providerForm.geminiSettings")}>
        <JsonEditor
          value={settingsText} rows={6} validate label={t("providerForm.geminiSettings")}
          onChange={(v) => {
            setSettingsText(v);
            const o = parseObject(v);
            if (o) props.onCfg({ ...cfg, config: o });
          }}
        />
      </Field>
    </>
  );
}

// The sign-in method of a card backed by a managed account: one of the sign-in centre's accounts
// or, for official cards, following the tool's own login.
function AccountSelect(props: {
  provider: AuthProvider;
  status?: ManagedAuthStatus;
  loading: boolean;
  error: string | null;
  follow: "claude" | "codex" | "agy" | "grok" | null;
  value: string | undefined;
  onChange(v: string | undefined): void;
  onManage?(): void;
}) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const accounts = props.status?.accounts ?? [];
  const bound = props.value ? accounts.find((a) => a.id === props.value) : undefined;
  const uncollected = props.provider === "codebuddy_oauth" ? props.status?.uncollected_login : undefined;
  // CodeBuddy's current sign-in is stored as an account and chosen for the card.
  const addCurrent = async () => {
    try {
      const a = await invoke<ManagedAuthAccount>("codebuddy_account_import_current");
      props.onChange(a.id);
      toast.success(t("authCenter.imported", { login: a.login || uncollected }));
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    }
    void qc.invalidateQueries({ queryKey: qk.managedAuthStatus("codebuddy_oauth") });
    void qc.invalidateQueries({ queryKey: ["accounts", "codebuddy_oauth"] });
  };
  return (
    <Field label={t("providerForm.accounts.signInMethod")}>
      <select
        className="input" value={props.value === undefined ? "__none" : props.value === "" ? "__follow" : props.value}
        onChange={(e) => props.onChange(e.target.value === "__none" ? undefined : e.target.value === "__follow" ? "" : e.target.value)}
      >
        {props.value === undefined && <option value="__none">{t("providerForm.accounts.choose")}</option>}
        {!props.follow && props.value === "" && <option value="__follow">{t("providerForm.accounts.choose")}</option>}
        {props.follow && (
          <option value="__follow">{t(`providerForm.accounts.follow${props.follow[0].toUpperCase()}${props.follow.slice(1)}`)}</option>
        )}
        {accounts.map((a) => (
          <option key={a.id} value={a.id}>
            {a.login}{a.reauth_required || a.requires_reauth ? ` · ${t("providerForm.accounts.reloginRequired")}` : ""}
          </option>
        ))}
        {props.value && !bound && !props.loading && <option value={props.value}>{t("providerForm.accounts.notOnComputer")}</option>}
      </select>
      {props.value === "" && props.follow === "claude" && <p className="text-xs text-zinc-500">{t("providerForm.accounts.followClaudeHint")}</p>}
      {uncollected && (
        <button type="button" className="self-start text-xs text-blue-600 hover:underline" onClick={() => void addCurrent()}>
          {t("authCenter.addCurrentSignIn", { login: uncollected })}
        </button>
      )}
      {props.onManage && (
        <button type="button" className="self-start text-xs text-blue-600 hover:underline" onClick={props.onManage}>
          {props.provider === "claude_official" ? t("providerForm.accounts.manageClaude") : t("authCenter.manageLink", { service: KINDS[props.provider].service })}
        </button>
      )}
      {props.provider === "claude_official" && <ClaudeSwitchHint />}
      {props.loading && <p className="text-xs text-zinc-500">{t("providerForm.accounts.loading")}</p>}
      {props.error && <p className="text-xs text-red-600">{t("providerForm.accounts.statusFailed", { error: props.error })}</p>}
    </Field>
  );
}

// Qoder's cards edit the settings of one edition, chosen on the Apps page.
function QoderEditionNote() {
  const { t, i18n } = useTranslation();
  const settings = useSettings();
  if (!settings.data) return null;
  const edition = t(`providerForm.fields.qoderEdition_${qoderEdition(settings.data, i18n.language)}`);
  return <p className="text-xs text-zinc-500" data-testid="qoder-edition">{t("providerForm.fields.qoderEdition", { edition })}</p>;
}

// Where Claude's configuration lives decides whether its accounts switch here: normally, only
// from a terminal, or (in WSL) not at all.
function ClaudeSwitchHint() {
  const { t } = useTranslation();
  const q = useQuery({ queryKey: ["claudeLoginSwitch"], queryFn: () => invoke<unknown>("get_claude_login_switch"), retry: false });
  const v = q.data as any;
  const mode = typeof v === "string" ? v : v?.mode ?? v?.kind;
  if (mode === "wsl") return <p className="text-xs text-amber-700">{t("providerForm.accounts.wslHint")}</p>;
  if (mode === "terminal") return <p className="text-xs text-zinc-500">{t("providerForm.accounts.terminalHint")}</p>;
  return null;
}

function setPath(o: Record<string, any>, path: string[], value: unknown): Record<string, any> {
  const [head, ...rest] = path;
  const next = { ...o };
  next[head] = rest.length === 0 ? value : setPath(next[head] && typeof next[head] === "object" && !Array.isArray(next[head]) ? next[head] : {}, rest, value);
  return next;
}
