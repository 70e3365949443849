// The project switcher of the tools that keep projects (claude, claude-desktop, codex).
import * as Menu from "@radix-ui/react-dropdown-menu";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { qk } from "../lib/api/queries";
import { PROFILE_SCOPES, type AppId } from "../app/tools";

export function ProjectSwitcher({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const profiles = useQuery({ queryKey: qk.profiles(), queryFn: () => invoke<any>("list_profiles") });
  const scope = app;
  const currentId = profiles.data?.currentIds?.[PROFILE_SCOPES[app]!] ?? null;
  const list: { id: string; name: string }[] = Array.isArray(profiles.data?.profiles) ? profiles.data.profiles : [];
  const current = list.find((p) => p.id === currentId);

  const after = async () => {
    await qc.invalidateQueries({ queryKey: qk.profiles() });
    for (const a of ["claude", "claude-desktop", "codex"]) await qc.invalidateQueries({ queryKey: qk.providers(a) });
    await qc.invalidateQueries({ queryKey: ["mcp", "all"] });
    await qc.invalidateQueries({ queryKey: ["skills"] });
    invoke("update_tray_menu").catch(() => {});
  };
  const apply = async (id: string) => {
    try {
      const r = await invoke<any>("apply_profile", { id, scope });
      const warnings: string[] = Array.isArray(r?.warnings) ? r.warnings : [];
      if (warnings.length) toast.warning(t("profiles.appliedWithWarnings", { warningCount: warnings.length }) + "\n" + warnings.join("\n"), { duration: 10_000 });
      else toast.success(t("profiles.applied"));
    } catch (e) {
      toast.error(t("profiles.applyFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    await after();
  };

  return (
    <Menu.Root>
      <Menu.Trigger className="btn btn-sm" data-testid="project-switcher">{current?.name ?? t("profiles.noProject")}</Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="menu" align="end">
          {list.length === 0 && <div className="px-2 py-1 text-xs text-zinc-500">{t("profiles.empty")}</div>}
          {list.map((p) => (
            <Menu.Item key={p.id} className="menuitem" onSelect={() => p.id !== currentId && apply(p.id)}>
              {p.id === currentId ? "✓ " : ""}{p.name}
            </Menu.Item>
          ))}
          {currentId && (
            <Menu.Item className="menuitem" onSelect={async () => {
              try { await invoke("clear_current_profile", { scope }); } catch (e) { toast.error(errorText(e)); }
              await after();
            }}>{t("profiles.none")}</Menu.Item>
          )}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
