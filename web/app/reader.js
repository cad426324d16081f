// The guide reader: an authored guide opened at its section in a full-window frame, over
// whatever the person was doing; closing it returns them there.
import { documentFrameUrl } from "./api.js";

// The section the guide was opened at stands out from the text around it.
const SECTION_HIGHLIGHT =
    "h2:target,h3:target{background:#17324a;box-shadow:inset 6px 0 0 #27D3C3;padding:4px 8px 4px 14px}";

export function createReader(dialog) {
    const frame = dialog.querySelector("#reader-frame");
    const title = dialog.querySelector("#reader-title");
    dialog.querySelector("#reader-close").addEventListener("click", () => dialog.close());
    dialog.addEventListener("close", () => frame.removeAttribute("src"));
    frame.addEventListener("load", () => prepareGuide(frame));

    return {
        // Opens a document link from the engine; false when the link is not one of its guides.
        open(docUrl, heading) {
            const source = documentFrameUrl(docUrl);
            if (!source) return false;
            title.textContent = heading || "First-aid guide";
            frame.title = title.textContent;
            dialog.showModal();
            frame.src = source;
            return true;
        },
    };
}

// Marks the section the guide was opened at, and sends the guide's source links (which need
// the internet) to a window of their own instead of replacing the guide.
function prepareGuide(frame) {
    let guide;
    try {
        guide = frame.contentDocument;
    } catch {
        return; // not one of the engine's documents
    }
    if (!guide || !frame.src) return;
    const style = guide.createElement("style");
    style.textContent = SECTION_HIGHLIGHT;
    (guide.head ?? guide.documentElement).append(style);
    for (const link of guide.querySelectorAll("a[href^='http:'], a[href^='https:']")) {
        link.target = "_blank";
        link.rel = "noopener noreferrer";
    }
    const id = decodeURIComponent(new URL(frame.src).hash.slice(1));
    if (id) guide.getElementById(id)?.scrollIntoView({ block: "start" });
}
