// The guide reader: an authored guide opened at its section in a full-window frame, over
// whatever the person was doing; closing it returns them there. Above the guide, the switch for
// its key phrases in another language.
import { documentFrameUrl } from "./api.js";
import { createPhraseGloss } from "./phrase_gloss.js";

// The section the guide was opened at stands out from the text around it; phrases from the
// phrase bank are marked, drafts (unreviewed) with a dashed line.
const GUIDE_STYLE =
    "h2:target,h3:target{background:#17324a;box-shadow:inset 6px 0 0 #27D3C3;padding:4px 8px 4px 14px}" +
    ".phrase-gloss{background:#123a36;color:#e6fffb;border-bottom:2px solid #27D3C3;padding:0 2px;border-radius:3px}" +
    ".phrase-draft{background:#3a3212;border-bottom:2px dashed #ffd54f}" +
    ".phrase-passage{border-left:4px solid #27D3C3;padding-left:14px}";

export function createReader(dialog) {
    const frame = dialog.querySelector("#reader-frame");
    const title = dialog.querySelector("#reader-title");
    const phrases = createPhraseGloss(dialog.querySelector("#phrase-bar"));
    dialog.querySelector("#reader-close").addEventListener("click", () => dialog.close());
    dialog.addEventListener("close", () => {
        phrases.closed();
        frame.removeAttribute("src");
    });
    frame.addEventListener("load", () => {
        const guide = prepareGuide(frame);
        if (guide) phrases.loaded(guide, guideRecord(frame.src));
    });

    return {
        // Opens a document link from the engine; false when the link is not one of its guides.
        open(docUrl, heading) {
            const source = documentFrameUrl(docUrl);
            if (!source) return false;
            title.textContent = heading || "First-aid guide";
            frame.title = title.textContent;
            phrases.opening();
            dialog.showModal();
            frame.src = source;
            return true;
        },
    };
}

// The corpus record of the section a guide was opened at: the engine names a guide's sections
// "guidance:{document}#{heading id}", its document being the path below the document route.
function guideRecord(source) {
    const url = new URL(source, location.origin);
    const parentDoc = decodeURIComponent(url.pathname.replace(/^\/emergency\/doc\//, ""));
    const heading = decodeURIComponent(url.hash.slice(1));
    return { parentDoc, parentId: heading ? `guidance:${parentDoc}#${heading}` : "" };
}

// Marks the section the guide was opened at, and sends the guide's source links (which need
// the internet) to a window of their own instead of replacing the guide. Answers the guide's
// document, or null when the frame holds none of the engine's documents.
function prepareGuide(frame) {
    let guide;
    try {
        guide = frame.contentDocument;
    } catch {
        return null;
    }
    if (!guide || !frame.src) return null;
    const style = guide.createElement("style");
    style.textContent = GUIDE_STYLE;
    (guide.head ?? guide.documentElement).append(style);
    for (const link of guide.querySelectorAll("a[href^='http:'], a[href^='https:']")) {
        link.target = "_blank";
        link.rel = "noopener noreferrer";
    }
    const id = decodeURIComponent(new URL(frame.src).hash.slice(1));
    if (id) guide.getElementById(id)?.scrollIntoView({ block: "start" });
    return guide;
}
