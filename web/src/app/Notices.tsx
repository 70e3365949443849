// The maker's notices: the feed (refetched every 60 s and on focus, stored for when the service
// cannot be reached), the bar above the content while unseen notices exist, and the dialog the
// sidebar entry opens. Notice text is rendered as text; only https links become links.
import i18n from "../i18n";
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery } from "@tanstack/react-query";
import { createContext, useContext, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { readStored, writeStored } from "../shell/storage";
import { NOTICES_KEY, SEEN_KEY, linkSegments, noticeStamp, parseSeen, parseStored, unseenNotices, validNotices, type MakerNotice } from "./notices";

function useNoticeFeed() {
  const [stored] = useState(() => parseStored(readStored(NOTICES_KEY)));
  const [seen, setSeen] = useState(() => parseSeen(readStored(SEEN_KEY)));
  const [now, setNow] = useState(() => Date.now());
  const q = useQuery({
    queryKey: ["quillmark-notices"],
    queryFn: async () => {
      const list = await invoke<MakerNotice[]>("get_quillmark_notices");
      const notices = Array.isArray(list) ? list : [];
      const copy = { checked: Date.now(), notices };
      writeStored(NOTICES_KEY, JSON.stringify(copy));
      return copy;
    },
    refetchInterval: 60_000,
    staleTime: 15_000,
    refetchOnWindowFocus: true,
    retry: false,
    networkMode: "always",
  });
  const fromStore = !q.data && !!stored;
  const source = q.data ?? stored;
  const { valid, nextEnd } = useMemo(() => validNotices(source?.notices ?? [], now), [source, now]);
  useEffect(() => {
    if (nextEnd === null) return;
    const id = setTimeout(() => setNow(Date.now()), Math.max(0, nextEnd - Date.now()) + 50);
    return () => clearTimeout(id);
  }, [nextEnd]);
  const unseen = unseenNotices(valid, seen);
  const markSeen = () => {
    const next = Array.from(new Set([...seen, ...valid.map(noticeStamp)]));
    setSeen(next);
    writeStored(SEEN_KEY, JSON.stringify(next));
  };
  return { q, fromStore, checked: source?.checked ?? null, valid, unseen, markSeen };
}

type Feed = ReturnType<typeof useNoticeFeed> & { open: boolean; setOpen(o: boolean): void };
const NoticesContext = createContext<Feed | null>(null);

export function NoticesProvider({ children }: { children: React.ReactNode }) {
  const feed = useNoticeFeed();
  const [open, setOpen] = useState(false);
  return (
    <NoticesContext.Provider value={{ ...feed, open, setOpen }}>
      {children}
      {open && <NoticesDialog feed={{ ...feed, open, setOpen }} />}
    </NoticesContext.Provider>
  );
}

export const useNotices = () => useContext(NoticesContext);

export function NoticesBar() {
  const { t } = useTranslation();
  const feed = useNotices();
  if (!feed || feed.unseen.length === 0) return null;
  return (
    <div className="notice m-2 flex items-center gap-3" role="status" data-testid="notices-bar">
      <span className="font-medium">{feed.fromStore ? t("notifications.notices.lastReceived") : t("notifications.notices.title")}</span>
      <span className="min-w-0 flex-1 truncate">{feed.unseen[0].title}</span>
      <button className="btn btn-sm" onClick={() => feed.setOpen(true)}>
        {t("notifications.notices.view")}{feed.unseen.length > 1 ? ` (${feed.unseen.length})` : ""}
      </button>
    </div>
  );
}

function NoticeText({ content }: { content: string }) {
  const { t } = useTranslation();
  return (
    <p className="whitespace-pre-wrap text-sm">
      {linkSegments(content).map((s, i) =>
        s.href ? (
          <a
            key={i}
            href={s.href}
            className="text-blue-600 underline"
            onClick={(e) => {
              e.preventDefault();
              invoke("open_external", { url: s.href }).catch(() => toast.error(t("notifications.notices.openLinkFailed")));
            }}
          >
            {s.text}
          </a>
        ) : (
          <span key={i}>{s.text}</span>
        ),
      )}
    </p>
  );
}

function NoticesDialog({ feed }: { feed: Feed }) {
  const { t } = useTranslation();
  const status = feed.q.isFetching && !feed.q.data
    ? t("notifications.notices.fetching")
    : feed.q.isError
      ? (feed.checked !== null ? t("notifications.notices.offlineWithCache") : t("notifications.notices.offline"))
      : feed.checked
        ? t("notifications.notices.updatedAt", { time: new Date(feed.checked).toLocaleString(i18n.language) })
        : t("notifications.notices.fetching");
  const close = () => feed.setOpen(false);
  return (
    <Dialog.Root open onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[50] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[51] flex max-h-[80vh] w-[520px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900" data-testid="notices-dialog">
          <Dialog.Title className="text-base font-semibold">{t("notifications.notices.title")}</Dialog.Title>
          <Dialog.Description className="mt-1 text-xs text-zinc-500">{status}</Dialog.Description>
          <div className="mt-3 flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto">
            {feed.valid.length === 0 && <p className="text-sm text-zinc-500">{t("notifications.notices.none")}</p>}
            {feed.valid.map((n) => (
              <article key={noticeStamp(n)}>
                <h3 className="font-medium">{n.title}</h3>
                <div className="text-xs text-zinc-500">{new Date(n.updated_at).toLocaleString(i18n.language)}</div>
                <NoticeText content={n.content} />
              </article>
            ))}
          </div>
          <div className="mt-4 flex justify-end gap-2">
            <button className="btn" disabled={feed.q.isFetching} onClick={() => void feed.q.refetch()}>{t("notifications.notices.refresh")}</button>
            <button className="btn btn-primary" onClick={() => { feed.markSeen(); close(); }}>
              {feed.unseen.length > 0 ? t("notifications.notices.markRead") : t("notifications.notices.close")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
