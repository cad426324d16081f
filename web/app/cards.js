// Result cards: one per record from the engine, built from text nodes only.
import { el } from "./dom.js";
import * as fmt from "./format.js";

// Gives every card heading a unique id for the card's accessible name.
let cardCounter = 0;

// A card for a facility or resource. `number` is the card's map-marker number (null when the
// record has no position); `onShowOnMap` is called with it.
export function resultCard(record, { number, onShowOnMap, onOpenDocument }) {
    const name = fmt.text(record.name) || fmt.text(record.title) || fmt.text(record.label) ||
        fmt.kindName(record.kind);
    const headingId = `result-${cardCounter++}`;
    return el("article", {
        class: `card card-${record.kind ?? "other"}`, "aria-labelledby": headingId,
        "data-number": number, tabindex: number !== null ? "-1" : null,
    },
        el("div", { class: "card-head" },
            number !== null ? el("span", { class: "card-number", "aria-hidden": "true" }, number) : null,
            el("h4", { id: headingId, class: "card-name" }, name)),
        distanceLabel(record),
        el("p", { class: "card-kind" }, kindLine(record)),
        line("card-address", fmt.address(record)),
        actions(record, number, onShowOnMap, onOpenDocument),
        record.trauma_level ? el("p", { class: "card-trauma" },
            el("strong", {}, "Trauma center: "), fmt.traumaLevel(record.trauma_level)) : null,
        serviceLines(record.service_lines),
        line("card-detail", details(record)),
        record.cost_estimate?.display ? el("p", { class: "card-cost" },
            el("strong", {}, "Typical cost: "), fmt.text(record.cost_estimate.display)) : null,
        record.source ? el("p", { class: "card-source" }, `Source: ${fmt.sourceName(record.source)}`) : null);
}

function line(className, value) {
    return value ? el("p", { class: className }, value) : null;
}

function kindLine(record) {
    const extra = fmt.text(record.specialty) || fmt.text(record.resource_type).replaceAll("_", " ") ||
        [fmt.text(record.category), fmt.text(record.subcategory)].filter(Boolean).join(" / ");
    return extra ? `${fmt.kindName(record.kind)} · ${extra}` : fmt.kindName(record.kind);
}

function distanceLabel(record) {
    const distance = fmt.distance(record);
    if (!distance) return null;
    return el("p", { class: "card-distance" },
        el("span", { class: "distance-value" }, distance.text),
        distance.approximate ? el("span", { class: "approximate" }, "approximate position") : null);
}

function actions(record, number, onShowOnMap, onOpenDocument) {
    const phone = fmt.text(record.phone);
    const phoneHref = fmt.phoneHref(phone);
    const website = fmt.websiteHref(record.website);
    const documentUrl = documentLink(record);
    const items = [
        phoneHref ? el("a", { class: "action action-call", href: phoneHref }, `Call ${phone}`) : null,
        website ? el("a", {
            class: "action", href: website, target: "_blank", rel: "noopener noreferrer",
            "aria-label": `Website of ${fmt.text(record.name)} (opens outside Calvadi, needs internet)`,
        }, "Website") : null,
        number !== null ? button("Show on map", () => onShowOnMap(number)) : null,
        documentUrl ? button("Read the guide", () => onOpenDocument(documentUrl, fmt.text(record.name))) : null,
    ].filter(Boolean);
    return items.length > 0 ? el("div", { class: "card-actions" }, items) : null;
}

function button(label, onClick) {
    const node = el("button", { type: "button", class: "action" }, label);
    node.addEventListener("click", onClick);
    return node;
}

// Records that point at an authored guide carry its path below the document route.
function documentLink(record) {
    const path = fmt.text(record.doc_path);
    if (!path.endsWith(".html")) return null;
    const anchor = fmt.text(record.heading_id);
    return `/emergency/doc/${path}${anchor ? `#${anchor}` : ""}`;
}

function serviceLines(lines) {
    if (!Array.isArray(lines) || lines.length === 0) return null;
    const labels = lines.map((entry) => fmt.text(entry?.label)).filter(Boolean);
    if (labels.length === 0) return null;
    return el("ul", { class: "service-lines", "aria-label": "Services" },
        labels.map((label) => el("li", {}, label)));
}

function details(record) {
    if (record.kind === "hospital") return "";
    return fmt.listText(record.services) || fmt.text(record.description);
}

// A first-aid passage with its snippet and a button that opens the guide at its section.
export function passageCard(record, { onOpenDocument }) {
    const title = fmt.text(record.title) || fmt.text(record.label) || "First-aid guide";
    const headingId = `passage-${cardCounter++}`;
    const url = fmt.text(record.doc_url);
    return el("article", { class: "card card-guidance", "aria-labelledby": headingId },
        el("h4", { id: headingId, class: "card-name" }, title),
        record.topic ? el("p", { class: "card-kind" }, fmt.text(record.topic)) : null,
        el("p", { class: "card-snippet" }, snippet(fmt.text(record.body) || fmt.text(record.text))),
        url ? el("div", { class: "card-actions" },
            button("Read the steps", () => onOpenDocument(url, title))) : null,
        record.source ? el("p", { class: "card-source" }, `Source: ${fmt.sourceName(record.source)}`) : null);
}

// At most 200 characters, cut at a word when one ends late enough, with an ellipsis.
const SNIPPET_LENGTH = 200;
function snippet(body) {
    const flat = body.replace(/\s+/g, " ").trim();
    if (flat.length <= SNIPPET_LENGTH) return flat;
    let cut = flat.slice(0, SNIPPET_LENGTH);
    const space = cut.lastIndexOf(" ");
    if (space > SNIPPET_LENGTH * 0.6) cut = cut.slice(0, space);
    return `${cut.replace(/[ ,;:]+$/, "")}…`;
}
