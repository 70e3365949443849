// The FAST mode switch of the official Codex cards: the card's requests ask for the priority
// service tier, answered faster and counted faster against the ChatGPT quota.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { fetchProviderList, qk } from "../lib/api/queries";
import type { Provider } from "../lib/api/types";
import { isOfficialLike } from "../providers/logic";

export function CodexFastMode() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: qk.providers("codex"), queryFn: () => fetchProviderList("codex") });
  const cards = (list.data?.providers ?? []).filter((p) => isOfficialLike("codex", p));
  if (cards.length === 0) return null;
  const toggle = async (p: Provider, on: boolean) => {
    try {
      await invoke("update_provider", { provider: { ...p, meta: { ...(p.meta ?? {}), codexFastMode: on } }, app: "codex", originalId: p.id });
      toast.success(t(on ? "authCenter.codex.fastOn" : "authCenter.codex.fastOff", { name: p.name }));
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    }
    await qc.invalidateQueries({ queryKey: qk.providers("codex") });
  };
  return (
    <div className="mt-2 space-y-1 border-t border-zinc-100 pt-2 text-xs dark:border-zinc-800" data-testid="codex-fast-mode">
      {cards.map((p) => (
        <label key={p.id} className="flex items-center gap-2" title={t("authCenter.codex.fastHelp")}>
          <input type="checkbox" role="switch" checked={p.meta?.codexFastMode === true} onChange={(e) => void toggle(p, e.target.checked)} aria-label={t("authCenter.codex.fastFor", { name: p.name })} />
          <span>{t("authCenter.codex.fastFor", { name: p.name })}</span>
        </label>
      ))}
      <p className="text-zinc-500">{t("authCenter.codex.fastHelp")}</p>
    </div>
  );
}
