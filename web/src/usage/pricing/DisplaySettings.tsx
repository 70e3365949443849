// The display settings of the usage sheet: the currency money is shown in, its rate (fetched or
// entered), the trend chart's form and the sidebar's "Today" items.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { usageApi } from "../../lib/api/bindings";
import { saveSettingsShown } from "../../lib/api/settingsSave";
import { errorText } from "../../lib/api/errors";
import { useSettings } from "../../lib/api/queries";
import { CURRENCIES, needsRateRefresh, relativeTime } from "../../lib/format";
import { parseRate, todayItemDisabled, toggleTodayItem, TODAY_ITEMS } from "./prices";

type Display = Record<string, any>;

// Saves a part of `usageDisplay` into the record as stored now; a failed save shows the previous
// settings again.
function useDisplaySave() {
  const qc = useQueryClient();
  return (patch: Display): Promise<boolean> =>
    saveSettingsShown(qc, (stored) => ({ usageDisplay: { ...((stored.usageDisplay as Display | undefined) ?? {}), ...patch } })).then(
      () => true,
      (e) => {
        toast.error(errorText(e));
        return false;
      },
    );
}

// Fetches the automatic rates and stores them; a failure keeps the previous rate.
export function useRateFetch() {
  const save = useDisplaySave();
  const [failed, setFailed] = useState(false);
  const fetchRates = async () => {
    try {
      const r = (await usageApi.fetchExchangeRates()) as { rates: Record<string, number>; fetchedAt: number; source: string };
      setFailed(false);
      await save({ autoExchangeRates: r.rates, rateFetchedAt: r.fetchedAt, rateProvider: r.source });
    } catch (e) {
      setFailed(true);
      console.warn("[usage] rate fetch failed", e);
    }
  };
  return { fetchRates, failed };
}

// Opening the Usage view with a foreign currency and a stale automatic rate fetches once.
export function useRateRefreshOnOpen() {
  const settings = useSettings();
  const { fetchRates } = useRateFetch();
  const done = useRef(false);
  const display = settings.data?.usageDisplay as Display | undefined;
  useEffect(() => {
    if (done.current || !settings.data) return;
    done.current = true;
    if ((display?.currency ?? "USD") !== "USD" && needsRateRefresh(display, Date.now())) void fetchRates();
  });
}

const sentences = (language: string, parts: string[]) => parts.filter(Boolean).join(language.startsWith("zh") || language === "ja" ? "" : " ");

export function DisplaySettings() {
  const { t, i18n } = useTranslation();
  const settings = useSettings();
  const save = useDisplaySave();
  const { fetchRates, failed } = useRateFetch();
  const display = (settings.data?.usageDisplay ?? {}) as Display;
  const items: string[] = Array.isArray(display.sidebarTodayItems) ? display.sidebarTodayItems : ["cost"];
  const currency: string = display.currency ?? "USD";
  const auto = display.rateSource === "auto";
  const [rateText, setRateText] = useState<string | null>(null);
  const [rateProblem, setRateProblem] = useState<string | null>(null);
  const manualRate = display.exchangeRates?.[currency];
  const commitRate = () => {
    if (rateText === null) return;
    const r = parseRate(rateText);
    if (r === null) return setRateProblem(t("usage.display.rateInvalid"));
    setRateProblem(null);
    setRateText(null);
    if (r !== Number(manualRate)) void save({ exchangeRates: { ...(display.exchangeRates ?? {}), [currency]: r } });
  };
  const currencyName = (code: string) => {
    try {
      const name = new Intl.DisplayNames([i18n.language], { type: "currency" }).of(code);
      return name && name !== code ? `${code} · ${name}` : code;
    } catch {
      return code;
    }
  };
  const rateNote = auto
    ? sentences(i18n.language, [
        failed ? t("usage.display.rateFetchFailed")
          : display.rateFetchedAt ? t("usage.rates.rateLastUpdated", { time: (() => { const r = relativeTime(display.rateFetchedAt, Date.now()); return t(r.key, { count: r.count }); })() })
          : t("usage.rates.noRateYet"),
        t("usage.rates.autoNote"),
        display.rateProvider ? t("usage.rates.ratesBy", { provider: display.rateProvider }) : "",
      ])
    : sentences(i18n.language, [t("usage.rates.manualNote"), t("usage.rates.hoverNote")]);
  const todaySummary = items.length ? TODAY_ITEMS.filter((x) => items.includes(x)).map((x) => t(`usage.display.item.${x}`)).join(" + ") : t("usage.rates.hidden");
  return (
    <section className="grid gap-2" data-testid="display-settings">
      <h2 className="font-medium">{t("usage.display.title")}</h2>
      <label className="flex items-center gap-2">
        {t("usage.display.currency")}
        <select
          className="input input-sm"
          value={currency}
          onChange={(e) => {
            const c = e.target.value;
            void save({ currency: c }).then((ok) => { if (ok && c !== "USD" && needsRateRefresh(display, Date.now())) void fetchRates(); });
          }}
          data-testid="display-currency"
        >
          {CURRENCIES.map((c) => <option key={c} value={c}>{currencyName(c)}</option>)}
        </select>
      </label>
      <label className="flex items-center gap-2">
        {t("usage.display.chart")}
        <select className="input input-sm" value={display.trendChartType === "area" ? "area" : "bar"} onChange={(e) => void save({ trendChartType: e.target.value })}>
          <option value="bar">{t("usage.display.bar")}</option>
          <option value="area">{t("usage.display.area")}</option>
        </select>
      </label>
      {currency !== "USD" && (
        <>
          <label className="flex items-center gap-2">
            {t("usage.rates.rateSource")}
            <select
              className="input input-sm"
              value={auto ? "auto" : "manual"}
              onChange={(e) => {
                const v = e.target.value;
                void save({ rateSource: v }).then((ok) => { if (ok && v === "auto" && needsRateRefresh({ ...display, rateSource: "auto" }, Date.now())) void fetchRates(); });
              }}
              data-testid="display-rate-source"
            >
              <option value="auto">{t("usage.display.auto")}</option>
              <option value="manual">{t("usage.display.manual")}</option>
            </select>
          </label>
          <div className="flex items-center gap-2">
            <span>{t("usage.rates.exchangeRate")}</span>
            <span>1 USD =</span>
            <input
              className="input input-sm w-24"
              readOnly={auto}
              value={rateText ?? String(auto ? display.autoExchangeRates?.[currency] ?? "" : manualRate ?? "")}
              onChange={(e) => setRateText(e.target.value)}
              onBlur={commitRate}
              onKeyDown={(e) => e.key === "Enter" && commitRate()}
              data-testid="display-rate"
            />
            <span>{currency}</span>
            {auto && <button className="btn btn-sm" onClick={() => void fetchRates()}>{t("usage.display.updateNow")}</button>}
            {rateProblem && <span role="alert" className="text-red-600">{rateProblem}</span>}
          </div>
          <p className="text-xs text-zinc-500" data-testid="rate-note">{rateNote}</p>
        </>
      )}
      <fieldset className="flex flex-wrap items-center gap-2">
        <legend className="sr-only">{t("usage.display.today")}</legend>
        <span>{t("usage.display.today")}</span>
        <span className="text-xs text-zinc-500" data-testid="today-summary">{todaySummary}</span>
        {TODAY_ITEMS.map((it) => (
          <label key={it} className="flex items-center gap-1">
            <input type="checkbox" checked={items.includes(it)} disabled={todayItemDisabled(items, it)} onChange={() => void save({ sidebarTodayItems: toggleTodayItem(items, it) })} />
            {t(`usage.display.item.${it}`)}
          </label>
        ))}
        <span className="text-xs text-zinc-500">{t("usage.display.pickUpTo", { count: 2 })}</span>
      </fieldset>
    </section>
  );
}
