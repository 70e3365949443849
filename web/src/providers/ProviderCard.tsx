// One provider card: avatar, name and chips, the secondary line, the usage area and the action
// bar driven by the card's presentation. Names, notes and addresses are always text; a link is
// offered only for http and https addresses.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { Provider } from "../lib/api/types";
import { invoke } from "../shell/bridge";
import { qk } from "../lib/api/queries";
import { CAPS, type AppId } from "../app/tools";
import { isCodexLogin, isOfficialLike, secondaryLine } from "./logic";
import type { CardMenuItem, CardPresentation } from "./presentation";
import { QuotaArea, wantsQuota } from "./QuotaArea";
import { AccountLine } from "./AccountLine";
import { accountCardKind } from "./accountLine";

export interface CardCallbacks {
  onEdit(p: Provider): void;
  onDelete(p: Provider): void;
  onDuplicate(p: Provider): void;
  onTest(p: Provider): void;
  onOpenWebsite(url: string): void;
  onOpenTerminal(p: Provider): void;
  onConfigureUsage(p: Provider): void;
  // Offered for cards that still point at the maker's former site.
  migrationOffered?(p: Provider): boolean;
  onMigrate?(p: Provider): void;
}

const NO_DUPLICATE = new Set(["codebuddy"]);
const NO_CHECK_APPS = new Set(["mcode", "dsh", "kimi", "workbuddy", "codebuddy"]);
const NO_CHECK_CATEGORIES = new Set(["official", "omo", "omo-slim"]);

const toneClass: Record<string, string> = {
  direct: "border-emerald-400/60 bg-emerald-50/60 dark:bg-emerald-950/30",
  route: "border-sky-400/60 bg-sky-50/60 dark:bg-sky-950/30",
  stack: "border-violet-400/60 bg-violet-50/60 dark:bg-violet-950/30",
};

export function HealthChip({ providerId, app }: { providerId: string; app: string }) {
  const { t } = useTranslation();
  const q = useQuery({
    queryKey: qk.providerHealth(providerId, app),
    queryFn: () => invoke<{ consecutive_failures?: number; is_healthy?: boolean }>("get_provider_health", { providerId, appType: app }),
    refetchInterval: 5000,
    retry: false,
  });
  if (!q.data) return null;
  const h = healthOf(q.data);
  return <span className={`chip chip-${h.tone}`}>{t(h.key)}</span>;
}

// Hidden for official cards of tools without subscription quotas (the Copilot official card
// excepted), GitHub Copilot types, non-managed Codex logins and unbound xAI types.
function usageConfigurable(app: AppId, p: Provider): boolean {
  const type = (p.meta?.providerType ?? p.providerType) as string | undefined;
  if (p.category === "official" && !CAPS[app].officialSubscription && app !== "copilot") return false;
  if (type === "github_copilot") return false;
  if (type === "codex_oauth" && p.meta?.authBinding?.source !== "managed_account") return false;
  if (type === "xai_oauth" && !(app === "grokbuild" && p.meta?.authBinding?.accountId)) return false;
  return true;
}

// The official Codex card that follows the Codex CLI's own login: its notes, else that it follows
// the login, then the plan of the last subscription quota read for it.
function CodexLoginLine({ provider, t }: { provider: Provider; t: (key: string, values?: Record<string, unknown>) => string }) {
  const quota = useQuery<{ success?: boolean; planName?: string | null }>({ queryKey: qk.subscriptionQuota("codex"), queryFn: () => Promise.resolve({}), enabled: false });
  const plan = quota.data?.success !== false ? quota.data?.planName : null;
  const notes = (provider.notes ?? "").trim();
  return (
    <span data-testid="codex-login-line">
      {notes || t("provider.codexNativeLogin")}
      {plan ? ` · ${plan}` : ""}
    </span>
  );
}

export function healthOf(h: { consecutive_failures?: number; is_healthy?: boolean }) {
  if (!h.consecutive_failures) return { key: "health.operational", tone: "success" };
  if (h.is_healthy !== false) return { key: "health.degraded", tone: "warning" };
  return { key: "health.circuitOpen", tone: "danger" };
}

export function ProviderCard(props: {
  provider: Provider;
  app: AppId;
  presentation: CardPresentation;
  isCurrent: boolean;
  testing: boolean;
  callbacks: CardCallbacks;
  dragHandle?: Record<string, unknown>;
  terminal?: { disabledReason?: string; isolated: boolean };
  // The page's translation function: one subscription for the list instead of one per card.
  t: (key: string, values?: Record<string, unknown>) => string;
}) {
  const t = props.t;
  const { provider: p, app, presentation: pr } = props;
  const second = secondaryLine(p);
  const accountKind = accountCardKind(app, p);
  const official = isOfficialLike(app, p);
  const canDuplicate = !NO_DUPLICATE.has(app) && !((app === "kimi" || app === "qoder") && official);
  const canCheck = !NO_CHECK_APPS.has(app) && !NO_CHECK_CATEGORIES.has(p.category ?? "");
  const icon = p.icon && !(app === "grokbuild" && p.icon === "grok" && !p.iconColor) ? p.icon : null;
  return (
    <div
      data-testid="provider-card"
      data-provider-id={p.id}
      className={`card-cv group flex items-center gap-3 rounded-lg border px-3 py-2 ${pr.tone ? toneClass[pr.tone] : "border-zinc-200 bg-white dark:border-zinc-800 dark:bg-zinc-900"}`}
    >
      <button className="cursor-grab opacity-0 group-hover:opacity-100 focus:opacity-100" aria-label={t("provider.dragToReorder")} {...props.dragHandle}>
        ⋮⋮
      </button>
      <span
        className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-sm font-semibold text-white"
        style={{ background: p.iconColor || "#71717a" }}
        aria-hidden
        data-icon={icon ?? undefined}
      >
        {icon && /^data:image\/(png|jpeg|webp);base64,/.test(icon) ? (
          <img src={icon} alt="" width={32} height={32} className="h-8 w-8 rounded-md" />
        ) : (
          (p.name || "?").trim().charAt(0).toUpperCase()
        )}
      </span>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1.5">
          <span className={`truncate font-medium ${pr.dim ? "text-zinc-400" : ""}`} title={p.name} data-testid="provider-name">
            {p.name}
          </span>
          {pr.chips.map((c) => (
            <span key={c.key} className={`chip chip-${c.tone}`} title={c.title}>
              {c.label}
            </span>
          ))}
          {pr.showHealth && CAPS[app].localProxy && <HealthChip providerId={p.id} app={app} />}
        </div>
        <div className="truncate text-xs text-zinc-500" data-testid="provider-secondary">
          {accountKind ? (
            <AccountLine app={app} provider={p} kind={accountKind} onChoose={() => props.callbacks.onEdit(p)} t={t} />
          ) : isCodexLogin(app, p) ? (
            <CodexLoginLine provider={p} t={t} />
          ) : second.fallback ? (
            t("provider.notConfigured")
          ) : second.link ? (
            <a
              href={second.link}
              className="hover:underline"
              onClick={(e) => {
                e.preventDefault();
                props.callbacks.onOpenWebsite(second.link!);
              }}
            >
              {second.text}
            </a>
          ) : (
            second.text
          )}
        </div>
      </div>
      {wantsQuota(app, p, props.isCurrent) && <QuotaArea app={app} provider={p} isCurrent={props.isCurrent} />}
      <div className="flex shrink-0 items-center gap-1">
        {pr.status && (
          <span className="flex items-center gap-1 text-xs" data-testid="provider-status">
            <span className={`h-2 w-2 rounded-full dot-${pr.status.dot}`} />
            {pr.status.label}
          </span>
        )}
        {pr.buttons.map((b) => (
          <button
            key={b.key}
            className="btn btn-sm"
            data-action={b.key}
            disabled={!!b.disabledReason}
            title={b.disabledReason ?? b.label}
            aria-label={b.label}
            onClick={b.onClick}
          >
            {b.label}
          </button>
        ))}
        {pr.move && (
          <>
            <button className="iconbtn" aria-label={t("provider.moveUp", { name: p.name })} disabled={!pr.move.onUp} onClick={pr.move.onUp}>↑</button>
            <button className="iconbtn" aria-label={t("provider.moveDown", { name: p.name })} disabled={!pr.move.onDown} onClick={pr.move.onDown}>↓</button>
          </>
        )}
        {props.terminal && (
          <button
            className="iconbtn"
            data-action="openTerminal"
            disabled={!!props.terminal.disabledReason}
            aria-label={props.terminal.isolated ? t("provider.terminal.buttonIsolated") : t("provider.terminal.button")}
            title={props.terminal.disabledReason ?? (props.terminal.isolated ? t("provider.terminal.buttonIsolated") : t("provider.terminal.button"))}
            onClick={() => props.callbacks.onOpenTerminal(p)}
          >
            &gt;_
          </button>
        )}
        <button
          className="iconbtn"
          aria-label={t("provider.editName", { name: p.name })}
          title={pr.editDisabledReason ?? t("provider.editName", { name: p.name })}
          disabled={!!pr.editDisabledReason}
          onClick={() => props.callbacks.onEdit(p)}
        >
          ✎
        </button>
        <CardMenu
          label={t("provider.moreActions", { name: p.name })}
          items={[
            ...pr.menuItems.map((m) => ({ key: m.key, label: m.label, onSelect: m.onSelect, disabled: !!m.disabledReason, submenu: m.submenu })),
            ...(pr.menuItems.length > 0 ? [SEPARATOR] : []),
            ...(canDuplicate ? [{ key: "duplicate", label: t("provider.duplicate"), onSelect: () => props.callbacks.onDuplicate(p) }] : []),
            ...(canCheck
              ? [{ key: "check", label: (props.testing ? "… " : "") + t("provider.connectivityCheck"), disabled: props.testing, onSelect: () => props.callbacks.onTest(p) }]
              : []),
            ...(props.callbacks.migrationOffered?.(p) && props.callbacks.onMigrate
              ? [{ key: "migrate", label: t("provider.migrateToNewSite"), onSelect: () => props.callbacks.onMigrate!(p) }]
              : []),
            ...(usageConfigurable(app, p) ? [{ key: "usage", label: t("provider.configureUsage"), onSelect: () => props.callbacks.onConfigureUsage(p) }] : []),
            SEPARATOR,
            { key: "delete", label: t("provider.delete"), danger: true, note: pr.deleteDisabledReason, disabled: !!pr.deleteDisabledReason, onSelect: () => props.callbacks.onDelete(p) },
          ]}
        />
      </div>
    </div>
  );
}

interface MenuEntry { key: string; label: string; onSelect(): void; disabled?: boolean; danger?: boolean; note?: string; submenu?: CardMenuItem["submenu"] }
const SEPARATOR: MenuEntry = { key: "-", label: "", onSelect: () => {} };

// The "More" menu mounts its menu machinery only once opened: a long list stays light.
function CardMenu({ label, items }: { label: string; items: MenuEntry[] }) {
  const [open, setOpen] = useState(false);
  if (!open) {
    return (
      <button className="iconbtn" aria-label={label} aria-haspopup="menu" onPointerDown={(e) => { if (e.button === 0) { e.preventDefault(); setOpen(true); } }} onKeyDown={(e) => { if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown") { e.preventDefault(); setOpen(true); } }}>
        ⋯
      </button>
    );
  }
  return (
    <Menu.Root open onOpenChange={setOpen}>
      <Menu.Trigger className="iconbtn" aria-label={label}>⋯</Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="menu" align="end">
          {items.map((m, i) =>
            m === SEPARATOR ? (
              <Menu.Separator key={`sep-${i}`} className="menusep" />
            ) : m.submenu && !m.disabled ? (
              <Menu.Sub key={m.key}>
                <Menu.SubTrigger className="menuitem">{m.label} ›</Menu.SubTrigger>
                <Menu.Portal>
                  <Menu.SubContent className="menu" aria-label={m.submenu.title}>
                    <Menu.Label className="px-2 py-1 text-xs text-zinc-500">{m.submenu.title}</Menu.Label>
                    {m.submenu.options.map((o) => (
                      <Menu.Item key={o.key} className="menuitem" onSelect={o.onSelect}>
                        {o.label}
                        {o.detail && <div className="text-xs text-zinc-500">{o.detail}</div>}
                      </Menu.Item>
                    ))}
                  </Menu.SubContent>
                </Menu.Portal>
              </Menu.Sub>
            ) : (
              <Menu.Item key={m.key} className={`menuitem ${m.danger ? "text-red-600" : ""}`} disabled={m.disabled} onSelect={m.onSelect}>
                {m.label}
                {m.note && <div className="text-xs text-zinc-500">{m.note}</div>}
              </Menu.Item>
            ),
          )}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
