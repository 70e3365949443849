// The icon picker: "My Icons" (uploaded, named, shared by every provider) and the built-in
// icons, with search, upload, naming, rename and delete.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../../shell/bridge";
import { errorText } from "../../lib/api/errors";
import { useConfirm } from "../../shell/confirm";
import { defaultIconName, processIconFile, resultAcceptable } from "./icons";

export interface CustomIcon {
  id: string;
  name: string;
  data: string;
}

// Built-in icons: the bitmap logos are drawn as letter avatars until their files are supplied.
export const BUILTIN_ICONS: { name: string; displayName: string; keywords?: string[] }[] = [
  "88api", "claudeapi", "a6api", "alltokens", "alltokens-si", "antigravity", "apinebula", "atlascloud", "bailing", "byteplus", "ccsub",
  "cherryin", "claudecn", "dmxapi", "eflowcode", "etok", "everyapi", "fastaitoken", "fenno", "fluxa", "grooroute", "hermes", "huoshan",
  "ikuncode", "modelflare", "ospreyai", "pateway", "qiniu", "relaxcode", "runapi", "runtoken", "shengsuanyun", "soruxgpt", "soshow",
  "streamlake", "stringai", "sudocode", "sudocode-us", "tokenflux", "tuzi", "unity2", "xingchenagi", "xycai", "zcode", "zetaapi",
].map((name) => ({ name, displayName: name, keywords: name === "huoshan" ? ["火山", "volcengine"] : undefined }));

const iconsKey = ["custom-icons"] as const;

export function IconPicker(props: { current: string; onSelect(icon: string): void; onClose(): void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const file = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState("");
  const [naming, setNaming] = useState<{ data: string; name: string } | null>(null);
  const [renaming, setRenaming] = useState<CustomIcon | null>(null);
  const icons = useQuery({ queryKey: iconsKey, queryFn: () => invoke<CustomIcon[]>("get_custom_icons"), retry: false });
  const reload = () => qc.invalidateQueries({ queryKey: iconsKey });
  const mine = (icons.data ?? []).filter((i) => i.name.toLowerCase().includes(query.toLowerCase()) && resultAcceptable(i.data, true));
  const builtIn = useMemo(() => {
    const q = query.toLowerCase();
    return BUILTIN_ICONS.filter((i) => !q || i.name.includes(q) || i.displayName.toLowerCase().includes(q) || i.keywords?.some((k) => k.toLowerCase().includes(q)));
  }, [query]);
  const existing = naming ? (icons.data ?? []).find((i) => i.data === naming.data) : undefined;

  const upload = async (f: File | undefined) => {
    if (!f) return;
    const r = await processIconFile(f);
    if ("problem" in r) {
      toast.error(t(`iconPicker.${r.problem}`));
      return;
    }
    setNaming({ data: r.dataUrl, name: defaultIconName(f.name) });
  };
  const saveNamed = async () => {
    if (!naming) return;
    try {
      if (!existing) await invoke("add_custom_icon", { name: naming.name.trim().slice(0, 64), data: naming.data });
      props.onSelect(naming.data);
      setNaming(null);
      await reload();
      props.onClose();
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  const remove = async (i: CustomIcon) => {
    const ok = await confirm({ title: t("iconPicker.deleteTitle"), message: t("iconPicker.deleteMessage", { name: i.name }) });
    if (!ok) return;
    try {
      await invoke("delete_custom_icon", { id: i.id });
    } catch (e) {
      toast.error(errorText(e));
    }
    await reload();
  };
  const rename = async () => {
    if (!renaming) return;
    try {
      await invoke("rename_custom_icon", { id: renaming.id, name: renaming.name.trim().slice(0, 64) });
      setRenaming(null);
    } catch (e) {
      toast.error(errorText(e));
    }
    await reload();
  };

  return (
    <Dialog.Root open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[61] max-h-[90vh] w-[620px] max-w-[94vw] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{t("iconPicker.title")}</Dialog.Title>
          <Dialog.Description className="text-xs text-zinc-500">{t("iconPicker.uploadHint")}</Dialog.Description>
          <div className="mt-3 flex gap-2">
            <input className="input flex-1" aria-label={t("iconPicker.search")} placeholder={t("iconPicker.searchPlaceholder")} value={query} onChange={(e) => setQuery(e.target.value)} />
            <button type="button" className="btn btn-sm" onClick={() => file.current?.click()}>{t("iconPicker.upload")}</button>
            <input ref={file} type="file" data-testid="icon-file" className="hidden" accept=".png,.jpg,.jpeg,.webp,.svg,image/png,image/jpeg,image/webp,image/svg+xml" onChange={(e) => void upload(e.target.files?.[0])} />
            {props.current && <button type="button" className="btn btn-sm" onClick={() => { props.onSelect(""); props.onClose(); }}>{t("iconPicker.clear")}</button>}
            {props.current.startsWith("data:image/png") && !(icons.data ?? []).some((i) => i.data === props.current) && (
              <button type="button" className="btn btn-sm" onClick={() => setNaming({ data: props.current, name: "" })}>{t("iconPicker.saveToMine")}</button>
            )}
          </div>
          <h3 className="mt-4 text-sm font-medium">{t("iconPicker.myIcons")}</h3>
          {mine.length === 0 ? (
            <p className="text-xs text-zinc-500">{t("iconPicker.myIconsEmpty")}</p>
          ) : (
            <ul className="mt-2 grid grid-cols-4 gap-2" aria-label={t("iconPicker.myIcons")}>
              {mine.map((i) => (
                <li key={i.id} className="flex flex-col items-center gap-1 rounded border border-zinc-200 p-2 dark:border-zinc-800">
                  <button type="button" onClick={() => { props.onSelect(i.data); props.onClose(); }}>
                    <img src={i.data} alt={i.name} width={48} height={48} />
                  </button>
                  <span className="w-full truncate text-center text-xs">{i.name}</span>
                  <div className="flex gap-1">
                    <button type="button" className="text-[10px] text-sky-600" onClick={() => setRenaming({ ...i })}>{t("iconPicker.rename")}</button>
                    <button type="button" className="text-[10px] text-red-600" onClick={() => void remove(i)}>{t("iconPicker.delete")}</button>
                  </div>
                </li>
              ))}
            </ul>
          )}
          <h3 className="mt-4 text-sm font-medium">{t("iconPicker.builtIn")}</h3>
          <p className="text-xs text-zinc-500">{t("iconPicker.groupOther")}</p>
          {builtIn.length === 0 && mine.length === 0 && query ? (
            <p className="text-xs text-zinc-500">{t("iconPicker.noMatch")}</p>
          ) : (
            <ul className="mt-2 grid grid-cols-6 gap-2">
              {builtIn.map((i) => (
                <li key={i.name}>
                  <button type="button" className="flex w-full flex-col items-center gap-1 rounded p-1 hover:bg-zinc-100 dark:hover:bg-zinc-800" onClick={() => { props.onSelect(i.name); props.onClose(); }}>
                    <span aria-hidden className="flex h-8 w-8 items-center justify-center rounded-md bg-zinc-200 text-sm font-semibold dark:bg-zinc-700">{i.displayName[0]?.toUpperCase()}</span>
                    <span className="w-full truncate text-center text-[10px]">{i.displayName}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
          {naming && (
            <div className="mt-4 space-y-2 rounded-md border border-zinc-200 p-3 dark:border-zinc-800" role="group" aria-label={t("iconPicker.nameTitle")}>
              <p className="text-sm font-medium">{t("iconPicker.nameTitle")}</p>
              <p className="text-xs text-zinc-500">{t("iconPicker.nameHint")}</p>
              <img src={naming.data} alt="" width={48} height={48} />
              {existing ? (
                <p className="text-xs">{t("iconPicker.alreadyStored")} “{existing.name}”</p>
              ) : (
                <input className="input w-full" aria-label={t("iconPicker.name")} maxLength={64} placeholder={t("iconPicker.namePlaceholder")} value={naming.name} onChange={(e) => setNaming({ ...naming, name: e.target.value })} />
              )}
              <button type="button" className="btn btn-primary btn-sm" disabled={!existing && naming.name.trim() === ""} onClick={() => void saveNamed()}>{t("iconPicker.saveAndUse")}</button>
            </div>
          )}
          {renaming && (
            <div className="mt-4 flex gap-2">
              <input className="input flex-1" aria-label={t("iconPicker.name")} maxLength={64} value={renaming.name} onChange={(e) => setRenaming({ ...renaming, name: e.target.value })} />
              <button type="button" className="btn btn-sm" disabled={renaming.name.trim() === ""} onClick={() => void rename()}>{t("iconPicker.rename")}</button>
            </div>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
