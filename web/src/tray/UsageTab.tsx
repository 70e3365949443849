// The quick panel's usage tab. It is the only part of the panel that uses the interface's own
// texts, so the localisation loads with it, in the language stored under "language".
import { useEffect, useState } from "react";
import { readStored } from "../shell/storage";

export default function UsageTab(_props: { active: boolean; refresh: number }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void import("../i18n").then(async (m) => {
      await m.i18nReady.catch(() => {});
      const stored = readStored("language");
      if (stored) await m.syncLanguageFromSettings(stored).catch(() => {});
      if (live) setText(m.default.t("common.notAvailable"));
    });
    return () => { live = false; };
  }, []);
  if (text === null) return <div className="tray-spinner" role="status" aria-busy="true" />;
  return <p className="tray-muted p-3 text-xs" data-testid="tray-usage">{text}</p>;
}
