// Sections and card presentations: what each card shows and offers in the list.
import type { Provider } from "../lib/api/types";
import type { AppModeState } from "../lib/api/types";
import { CAPS, type AppId } from "../app/tools";
import { agyProtocol, defaultModelOwner, isOfficialLike, needsRoutingReason, unroutableReason } from "./logic";
import { qoderModels, type OfficialCardView } from "./officialCards/logic";

type T = (key: string, values?: Record<string, unknown>) => string;

export interface CardChip { key: string; label: string; tone: "outline" | "direct" | "route" | "stack" | "success" | "warning" | "danger"; title?: string }
export interface CardButton { key: string; label: string; onClick(): void; disabledReason?: string }
export interface CardMenuItem {
  key: string;
  label: string;
  onSelect(): void;
  disabledReason?: string;
  // Choosing an option runs it in place of `onSelect`.
  submenu?: { title: string; options: { key: string; label: string; detail?: string; onSelect(): void }[] };
}
export interface CardPresentation {
  tone?: "direct" | "route" | "stack";
  status?: { label: string; dot: "direct" | "route" | "stack" | "muted" };
  chips: CardChip[];
  buttons: CardButton[];
  menuItems: CardMenuItem[];
  move?: { onUp?: () => void; onDown?: () => void };
  dim?: boolean;
  showHealth?: boolean;
  editDisabledReason?: string;
  deleteDisabledReason?: string;
}
export interface ProviderSection {
  key: "all" | "queue" | "rest" | "default" | "members" | "available" | "added";
  title?: string;
  help?: { title: string; body: string };
  note?: string;
  emptyText?: string;
  items: { provider: Provider; presentation: CardPresentation }[];
}

export interface Actions {
  switchTo(p: Provider, opts?: { viaDirect?: boolean }): void;
  needsRoutingDialog(p: Provider, reason: string): void;
  addToConfig(p: Provider): void;
  removeFromConfig(p: Provider): void;
  setDefault(p: Provider, model?: string): void;
  routeHere(p: Provider): void;
  queueAdd(p: Provider): void;
  queueRemove(p: Provider): void;
  queueMove(p: Provider, dir: -1 | 1): void;
  stackMember(p: Provider, enabled: boolean): void;
  disableOmo(slim: boolean): void;
  stackDefault(p: Provider): void;
  openTerminal(p: Provider): void;
}

const empty = (): CardPresentation => ({ chips: [], buttons: [], menuItems: [] });

// Additive tools: each card is either added (in the tool's configuration) or available.
export function additiveSections(
  t: T,
  app: AppId,
  providers: Provider[],
  currentId: string,
  inConfig: (p: Provider) => boolean,
  a: Actions,
  extra: {
    defaultModel?: string | null; appName: string; omoId?: string | null; omoSlimId?: string | null; extraAdded?: number;
    // The official account cards of CodeBuddy, Qoder and WorkBuddy: their layout (null for other
    // cards) and their Add.
    official?: { view(p: Provider): OfficialCardView | null; add(p: Provider): void };
  },
): ProviderSection[] {
  const added: ProviderSection["items"] = [];
  const officialCopilot: ProviderSection["items"] = [];
  const available: ProviderSection["items"] = [];
  const owner = defaultModelOwner(extra.defaultModel);
  for (const p of providers) {
    const pr = empty();
    // OMO and OMO Slim cards of OpenCode: the active one is added with Disable.
    if (app === "opencode" && (p.category === "omo" || p.category === "omo-slim")) {
      const slim = p.category === "omo-slim";
      pr.chips.push({ key: "omo", label: t(slim ? "provider.omoSlim" : "provider.omo"), tone: "outline" });
      if (p.id === (slim ? extra.omoSlimId : extra.omoId)) {
        pr.buttons.push({ key: "disable", label: t("provider.disable"), onClick: () => a.disableOmo(slim) });
        added.push({ provider: p, presentation: pr });
      } else {
        pr.buttons.push({ key: "enable", label: t("provider.enable"), onClick: () => a.switchTo(p) });
        available.push({ provider: p, presentation: pr });
      }
      continue;
    }
    const ov = extra.official?.view(p);
    if (ov) {
      for (const c of ov.chips) pr.chips.push({ key: c.key, label: t(c.text.key, c.text.values), tone: c.tone });
      if (ov.deleteReason) pr.deleteDisabledReason = t(ov.deleteReason.key, ov.deleteReason.values);
      if (ov.added) {
        if (ov.isDefault) { pr.status = { label: t("provider.default"), dot: "direct" }; pr.tone = "direct"; }
        if (ov.setDefault) pr.menuItems.push({ key: "setDefault", label: t("provider.setAsDefault"), onSelect: () => a.setDefault(p) });
        pr.buttons.push({ key: "remove", label: t("provider.removeFromConfig"), onClick: () => a.removeFromConfig(p), disabledReason: ov.removeReason && t(ov.removeReason.key, ov.removeReason.values) });
        added.push({ provider: p, presentation: pr });
      } else {
        pr.buttons.push({ key: "add", label: t("provider.addToConfig"), onClick: () => extra.official!.add(p), disabledReason: ov.addReason && t(ov.addReason.key, ov.addReason.values) });
        available.push({ provider: p, presentation: pr });
      }
      continue;
    }
    if (app === "copilot" && p.category === "official") {
      pr.chips.push({ key: "official", label: t("provider.official"), tone: "outline" });
      pr.buttons.push({ key: "openTerminal", label: t("provider.terminal.button"), onClick: () => a.openTerminal(p) });
      officialCopilot.push({ provider: p, presentation: pr });
      continue;
    }
    const official = isOfficialLike(app, p);
    if (official && app !== "copilot") pr.chips.push({ key: "official", label: t("provider.official"), tone: "outline" });
    const isIn = inConfig(p);
    if (app === "hermes" && isIn && p.settingsConfig?._tallowby_source === "providers_dict") {
      const why = t("provider.hermesManagedTitle");
      pr.chips.push({ key: "hermesManaged", label: t("provider.hermesManaged"), tone: "outline", title: why });
      pr.dim = true;
      pr.editDisabledReason = why;
      pr.deleteDisabledReason = why;
    }
    const isDefault =
      ((app === "opencode" || app === "openclaw") && owner === p.id) ||
      ((app === "copilot" || app === "kimi" || app === "qoder" || app === "hermes") && p.id === currentId);
    if (isIn) {
      if (isDefault) {
        pr.status = { label: t("provider.default"), dot: "direct" };
        pr.tone = "direct";
        if (owner === p.id) pr.chips.push({ key: "defaultModel", label: t("provider.defaultModelChip", { model: extra.defaultModel!.slice(owner!.length + 1) }), tone: "direct" });
      } else if (app === "qoder") {
        // Qoder makes a provider the default through one of its models.
        const models = qoderModels(p);
        if (models.length > 0)
          pr.menuItems.push({
            key: "setDefault", label: t("provider.setAsDefault"), onSelect: () => a.setDefault(p, models[0].model),
            submenu: models.length > 1 ? {
              title: t("qoder.selectModel"),
              options: models.map((m) => ({ key: m.model, label: m.displayName ?? m.model, detail: m.displayName ? m.model : undefined, onSelect: () => a.setDefault(p, m.model) })),
            } : undefined,
          });
      } else if (["opencode", "openclaw", "hermes", "kimi"].includes(app)) {
        pr.menuItems.push({ key: "setDefault", label: t("provider.setAsDefault"), onSelect: () => a.setDefault(p) });
      }
      const blockRemove = isDefault && app !== "opencode" ? t("provider.defaultCantRemove") : undefined;
      pr.buttons.push({ key: "remove", label: t("provider.removeFromConfig"), onClick: () => a.removeFromConfig(p), disabledReason: blockRemove });
      if (isDefault && app === "qoder") pr.deleteDisabledReason = t("provider.inUseCantDelete");
      if (isDefault && app === "copilot") {
        const why = t("provider.copilotDefaultLocked");
        pr.buttons[pr.buttons.length - 1].disabledReason = why;
        pr.deleteDisabledReason = why;
      }
      if (app === "kimi" && official) pr.deleteDisabledReason = t("provider.kimiOfficialDelete");
      added.push({ provider: p, presentation: pr });
    } else {
      const label = CAPS[app].piFamily ? t("provider.enable") : t("provider.addToConfig");
      pr.buttons.push({ key: "add", label, onClick: () => a.addToConfig(p) });
      available.push({ provider: p, presentation: pr });
    }
  }
  return [
    {
      key: "added",
      title: t("provider.sectionAdded", { count: officialCopilot.length + added.length + (extra.extraAdded ?? 0) }),
      // The DeepSeek harness keeps one provider file for its Web and Desktop profiles.
      help: { title: t("provider.addedHelpTitle"), body: app === "dsh" ? t("provider.dshAddedHelpBody") : t("provider.addedHelpBody", { app: extra.appName }) },
      ...(app === "dsh" ? { note: t("provider.dshShared") } : {}),
      emptyText: t("provider.noneAdded"),
      items: [...officialCopilot, ...added],
    },
    { key: "available", title: t("provider.sectionAvailable", { count: available.length }), items: available },
  ];
}

// Routed tools in the view the user picked; `mode` is the active one.
export function routingSections(
  t: T,
  app: AppId,
  view: "direct" | "route" | "stack",
  providers: Provider[],
  currentId: string,
  mode: AppModeState,
  // `stackModels`: how many models each aggregation member publishes.
  o: { failover: boolean; queue: { providerId: string; sortIndex?: number | null }[]; stackMembers: string[]; stackModels?: Record<string, number> },
  a: Actions,
): ProviderSection[] {
  // An Antigravity card speaking another protocol than `reference` (none outside agy).
  const otherProtocol = (p: Provider, reference: Provider | undefined) =>
    app === "agy" && !!reference && reference !== p && agyProtocol(p) !== agyProtocol(reference);
  const active = mode.mode;
  const directId = mode.directProviderId ?? currentId;
  const routeId = mode.routeProviderId ?? null;
  const protect = (p: Provider, pr: CardPresentation) => {
    if (active !== "direct" && p.id === routeId) pr.deleteDisabledReason = t("provider.inUseCantDelete");
    else if (p.id === directId) pr.deleteDisabledReason = active === "direct" ? t("provider.inUseCantDelete") : t("mode.directProviderCantDelete");
  };
  const decorate = (p: Provider, pr: CardPresentation) => {
    if (isOfficialLike(app, p)) pr.chips.push({ key: "official", label: t("provider.official"), tone: "outline" });
    const reasonKey = needsRoutingReason(app, p);
    if (reasonKey) pr.chips.push({ key: "needsRouting", label: t("mode.needsRouting"), tone: "warning", title: t(reasonKey) });
    protect(p, pr);
    return reasonKey;
  };

  if (view === "direct") {
    const items = providers.map((p) => {
      const pr = empty();
      const reasonKey = decorate(p, pr);
      if (active === "direct") {
        if (p.id === directId) {
          pr.status = { label: t("mode.inUse"), dot: "direct" };
          pr.tone = "direct";
        } else {
          pr.buttons.push({
            key: "switch",
            label: t("provider.switch"),
            onClick: () => (reasonKey ? a.needsRoutingDialog(p, t(reasonKey)) : a.switchTo(p)),
          });
        }
      } else {
        if (p.id === directId) pr.chips.push({ key: "usedWhenDirect", label: t("mode.usedWhenDirect"), tone: "direct", title: t("mode.usedWhenDirectTitle") });
        pr.buttons.push({
          key: "exitAndUse",
          label: t("mode.backToDirectAndUse"),
          onClick: () => a.switchTo(p, { viaDirect: true }),
          disabledReason: reasonKey ? t("mode.needsRoutingCantDirect", { reason: t(reasonKey) }) : undefined,
        });
      }
      return { provider: p, presentation: pr };
    });
    return [{ key: "all", items }];
  }

  if (view === "route") {
    if (active !== "route") {
      return [{ key: "all", items: providers.map((p) => {
        const pr = empty();
        decorate(p, pr);
        const why = unroutableReason(app, p);
        if (why) { pr.dim = true; }
        return { provider: p, presentation: pr };
      }) }];
    }
    if (!o.failover) {
      return [{ key: "all", items: providers.map((p) => {
        const pr = empty();
        decorate(p, pr);
        const why = unroutableReason(app, p);
        if (p.id === routeId) {
          pr.status = { label: t("mode.routing"), dot: "route" };
          pr.tone = "route";
        } else {
          pr.dim = !!why;
          pr.buttons.push({ key: "routeHere", label: t("mode.routeHere"), onClick: () => a.routeHere(p), disabledReason: why ? t(why) : undefined });
        }
        return { provider: p, presentation: pr };
      }) }];
    }
    const byId = new Map(providers.map((p) => [p.id, p]));
    const queued = o.queue.map((q) => byId.get(q.providerId)).filter((p): p is Provider => !!p);
    const routing = queued.find((p) => p.id === routeId) ?? queued[0];
    const routed = providers.find((p) => p.id === routeId) ?? routing;
    const queueItems = queued.map((p, i) => {
      const pr = empty();
      decorate(p, pr);
      pr.chips.unshift({ key: "priority", label: `P${i + 1}`, tone: "route" });
      if (otherProtocol(p, routed)) pr.chips.push({ key: "otherProtocol", label: t("mode.otherProtocol"), tone: "warning", title: t("mode.otherProtocolQueue") });
      pr.showHealth = true;
      if (p === routing) { pr.status = { label: t("mode.routing"), dot: "route" }; pr.tone = "route"; }
      pr.move = { onUp: i > 0 ? () => a.queueMove(p, -1) : undefined, onDown: i < queued.length - 1 ? () => a.queueMove(p, 1) : undefined };
      pr.buttons.push({ key: "queueRemove", label: t("mode.queueRemove"), onClick: () => a.queueRemove(p) });
      return { provider: p, presentation: pr };
    });
    const rest = providers.filter((p) => !queued.includes(p)).map((p) => {
      const pr = empty();
      decorate(p, pr);
      const why = unroutableReason(app, p);
      const official = isOfficialLike(app, p);
      pr.buttons.push({
        key: "queueAdd",
        label: t("mode.queueAdd"),
        onClick: () => a.queueAdd(p),
        disabledReason: official ? t("mode.officialNoQueue") : why ? t(why) : otherProtocol(p, routed) ? t("mode.otherProtocolQueue") : undefined,
      });
      return { provider: p, presentation: pr };
    });
    return [
      { key: "queue", title: t("mode.queueTitle", { count: queueItems.length }), help: { title: t("mode.queueHelpTitle"), body: t("mode.queueHelpBody") }, emptyText: t("mode.queueEmpty"), items: queueItems },
      { key: "rest", title: t("mode.notInQueue", { count: rest.length }), items: rest },
    ];
  }

  // Aggregation.
  const defaultId = active === "stack" ? routeId : routeId ?? directId;
  const def = providers.find((p) => p.id === defaultId && !unroutableReason(app, p) );
  const members = providers.filter((p) => p !== def && o.stackMembers.includes(p.id));
  const others = providers.filter((p) => p !== def && !o.stackMembers.includes(p.id));
  const defItems = def ? [(() => {
    const pr = empty();
    decorate(def, pr);
    pr.status = active === "stack" ? { label: t("mode.currentDefault"), dot: "stack" } : { label: t("mode.defaultAfterSwitch"), dot: "muted" };
    pr.tone = active === "stack" ? "stack" : undefined;
    pr.chips.push({ key: "default", label: t("provider.default"), tone: "stack" });
    return { provider: def, presentation: pr };
  })()] : [];
  return [
    {
      key: "default",
      title: active === "stack" ? t("mode.defaultProvider") : t("mode.defaultAfterSwitching"),
      help: { title: t("mode.defaultProvider"), body: t(app === "claude-desktop" ? "mode.defaultHelpDesktop" : app === "agy" ? "mode.defaultHelpAgy" : "mode.defaultHelp") },
      emptyText: t("mode.noDefault"),
      items: defItems,
    },
    { key: "members", title: t("provider.sectionAdded", { count: members.length }), items: members.map((p) => {
      const pr = empty();
      decorate(p, pr);
      const models = o.stackModels?.[p.id] ?? 0;
      if (otherProtocol(p, def)) pr.chips.push({ key: "otherProtocol", label: t("mode.otherProtocol"), tone: "warning", title: t("mode.otherProtocolStack") });
      else if (models > 0) pr.chips.push({ key: "models", label: t("mode.modelCount", { count: models }), tone: "stack" });
      else pr.chips.push({ key: "noModels", label: t("mode.noModels"), tone: "warning", title: t("mode.noModelsTitle") });
      pr.buttons.push({ key: "remove", label: t("provider.removeFromConfig"), onClick: () => a.stackMember(p, false) });
      pr.menuItems.push({
        key: "setDefault", label: t("provider.setAsDefault"), onSelect: () => a.stackDefault(p),
        disabledReason: active === "route" ? t("mode.defaultWhileRouting") : undefined,
      });
      return { provider: p, presentation: pr };
    }) },
    { key: "available", title: t("provider.sectionAvailable", { count: others.length }), items: others.map((p) => {
      const pr = empty();
      decorate(p, pr);
      const why = unroutableReason(app, p);
      const official = isOfficialLike(app, p);
      pr.buttons.push({ key: "add", label: t("provider.addToConfig"), onClick: () => a.stackMember(p, true),
        disabledReason: official ? t("mode.officialOnlyDefault")
          : why ? t(app === "agy" ? why : "mode.unroutable.stack")
          : otherProtocol(p, def) ? t("mode.otherProtocolStack") : undefined });
      if (official || !why) pr.menuItems.push({ key: "setDefault", label: t("provider.setAsDefault"), onSelect: () => a.stackDefault(p) });
      return { provider: p, presentation: pr };
    }) },
  ];
}
