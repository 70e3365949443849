// "密钥分组" for the relay's Codex presets: the key groups the site publishes (re-read every
// minute, used only until the catalogue expires) or filling in the model by hand.
import { useQuery } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { invoke } from "../../shell/bridge";
import { usableKeyGroups, type KeyGroup } from "./models";

export const MANUAL_GROUP = "__manual";

export function KeyGroupPicker(props: { site: string; value: string | undefined; onChange(value: string, group?: KeyGroup): void }) {
  const q = useQuery({
    queryKey: ["quillmarkCodexGroups", props.site],
    queryFn: () => invoke<unknown>("get_quillmark_codex_groups", { site: props.site }),
    refetchInterval: 60_000,
    retry: false,
  });
  const { t } = useTranslation();
  const groups = usableKeyGroups(q.data, Date.now());
  return (
    <label className="block space-y-1">
      <span className="text-sm font-medium">{t("providerForm.fields.keyGroup")}</span>
      <select
        className="input" aria-label={t("providerForm.fields.keyGroup")} value={props.value ?? ""}
        onChange={(e) => props.onChange(e.target.value, groups.find((g) => g.id === e.target.value))}
      >
        <option value="" disabled>{q.isLoading ? t("providerForm.fields.keyGroupLoading") : t("providerForm.fields.keyGroupPlaceholder")}</option>
        {groups.map((g) => <option key={g.id} value={g.id}>{g.name}</option>)}
        <option value={MANUAL_GROUP}>{t("providerForm.fields.keyGroupManual")}</option>
      </select>
      {!q.isLoading && groups.length === 0 && (
        <p className="text-xs text-zinc-500">
          {t("providerForm.fields.keyGroupNone")}
          <button type="button" className="ml-1 text-sky-600 hover:underline" onClick={() => void q.refetch()}>{t("providerForm.fields.keyGroupReload")}</button>
        </p>
      )}
    </label>
  );
}
