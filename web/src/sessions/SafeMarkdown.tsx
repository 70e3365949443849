// Markdown of transcripts: model output, tool output and fetched pages, shown in a page that may
// call every command. Raw HTML is never rendered, links leave only as web addresses through the
// shell's opener, and remote images load only when the user asks.
import { memo, useState } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import { useTranslation } from "react-i18next";
import { sessionBrowserApi } from "../lib/api/bindings";
import { externalUrl } from "./logic";

export const MARKDOWN_LIMIT = 65_536;

function RemoteImage({ src, alt }: { src: string; alt: string }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  if (shown) return <img src={src} alt={alt} className="max-w-full" referrerPolicy="no-referrer" />;
  return (
    <button type="button" className="btn btn-sm" data-testid="load-remote-image" onClick={() => setShown(true)} title={src}>
      {t("sessionManager.loadImage", { alt: alt || src })}
    </button>
  );
}

const components: Components = {
  a: ({ href, children }) => {
    const url = externalUrl(href);
    if (!url) return <span data-inert-link="">{children}</span>;
    return (
      <a
        href={url}
        rel="noreferrer noopener"
        onClick={(e) => {
          e.preventDefault();
          void sessionBrowserApi.openExternal(url).catch((err) => console.warn("[sessions] open_external failed", err));
        }}
      >
        {children}
      </a>
    );
  },
  img: ({ src, alt }) => {
    const url = typeof src === "string" ? externalUrl(src) : null;
    if (!url) return <span>[{alt || "image"}]</span>;
    return <RemoteImage src={url} alt={alt ?? ""} />;
  },
};

// Links and images pass through the components above; every other address is dropped.
const keepWebOnly = (url: string) => externalUrl(url) ?? "";

export const SafeMarkdown = memo(function SafeMarkdown({ text }: { text: string }) {
  if (text.length > MARKDOWN_LIMIT) return <pre className="whitespace-pre-wrap break-words text-sm">{text}</pre>;
  return (
    <div className="markdown text-sm break-words">
      <ReactMarkdown skipHtml urlTransform={keepWebOnly} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
