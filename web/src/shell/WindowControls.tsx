// The undecorated window's own minimise, maximise/restore and close buttons, drawn when the
// settings ask for them (on Linux the system decorations are used otherwise).
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { shellOps } from "./bridge";
import { errorText } from "../lib/api/errors";
import { useSettings } from "../lib/api/queries";

export function WindowControls() {
  const { t } = useTranslation();
  const settings = useSettings();
  const [maximized, setMaximized] = useState(false);
  const on = settings.data?.useAppWindowControls === true;

  useEffect(() => {
    if (!on) return;
    const read = () =>
      shellOps.isMaximized().then(setMaximized, (e) => console.warn("[App] Failed to read window resize state", e));
    void read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, [on]);

  if (!on) return null;
  const run = (op: () => Promise<unknown>) => () =>
    op().catch((e) => {
      console.error("[WindowControls]", e);
      toast.error(t("header.windowControlFailed", { error: errorText(e) }));
    });
  return (
    <div className="ml-2 flex items-center" data-testid="window-controls">
      <button className="iconbtn" aria-label={t("header.minimize")} title={t("header.minimize")} onClick={run(shellOps.minimize)}>–</button>
      <button
        className="iconbtn"
        aria-label={maximized ? t("header.restore") : t("header.maximize")}
        title={maximized ? t("header.restore") : t("header.maximize")}
        onClick={run(shellOps.toggleMaximize)}
      >
        {maximized ? "❐" : "□"}
      </button>
      <button className="iconbtn hover:bg-red-500 hover:text-white" aria-label={t("header.close")} title={t("header.close")} onClick={run(shellOps.close)}>✕</button>
    </div>
  );
}
