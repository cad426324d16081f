// First-aid guidance: passages from the offline library for a condition, with the disclaimer,
// or the library's refusal when nothing matches closely enough.
import { getJson } from "./api.js";
import { el, fill } from "./dom.js";
import { passageCard } from "./cards.js";

const PASSAGE_COUNT = 5;

// Throws EngineError when the engine cannot be reached or refuses the page.
export function fetchGuidance(need) {
    return getJson("/treatment", { need, k: PASSAGE_COUNT });
}

// Fills the guidance panel from a /treatment answer; returns the number of passages shown.
export function renderGuidance(panel, need, answer, { onOpenDocument }) {
    const body = panel.querySelector("#guidance-body");
    panel.hidden = false;
    if (answer.available === false) {
        fill(body, el("p", { class: "empty" },
            "No emergency data is installed on this computer, so there is no first-aid library to search."));
        return 0;
    }
    if (answer.error) {
        fill(body, el("p", { class: "error-text" }, `The first-aid lookup failed: ${answer.error}`));
        return 0;
    }
    const passages = Array.isArray(answer.results) ? answer.results : [];
    const disclaimer = el("p", { class: "disclaimer" }, String(answer.disclaimer ?? ""));
    if (passages.length === 0) {
        fill(body, el("p", { class: "refusal" },
            `The offline first-aid library has no guidance that closely matches '${need}'. ` +
            "It covers emergencies and first aid, not every medical question. " +
            "For anything urgent, call 911 / 112."), disclaimer);
        return 0;
    }
    fill(body, el("ol", { class: "cards" },
        passages.map((passage) => el("li", {}, passageCard(passage, { onOpenDocument })))), disclaimer);
    return passages.length;
}

// The best passage for an urgent condition, or null when the library has none close enough.
export async function topPassage(need) {
    const answer = await getJson("/treatment", { need, k: 1 });
    const [passage] = Array.isArray(answer.results) ? answer.results : [];
    return passage?.doc_url ? passage : null;
}
