// What online research found, as the research panel and the chat show it: one card per study or
// trial, the cited review body, where-offered blocks and failures in plain words. Titles,
// abstracts and model text may hold markup, so all of it goes into the page as text; identifiers
// are selectable text with a Copy button, never a link out of Calvadi.
import { el, scrollMotion } from "./dom.js";
import * as fmt from "./format.js";

const SOURCE_NAMES = {
    pubmed: "PubMed",
    europepmc: "Europe PMC",
    trials: "ClinicalTrials.gov",
    clinicaltrials: "ClinicalTrials.gov",
    gdelt: "the news index",
    news: "the news index",
    preprint: "a preprint server",
};

// Each rendered result numbers its source cards under its own prefix, so [S1] in one answer
// never jumps to the card of another.
let resultCounter = 0;

export function sourceName(source) {
    return SOURCE_NAMES[fmt.text(source)] ?? (fmt.text(source) || "a research source");
}

// A study or trial. `id`: the card's element id ([S#] markers jump to it); `marker`: "S1".
export function researchCard(record, { id = null, marker = null } = {}) {
    const trial = record.kind === "clinical_trial" || fmt.text(record.nct_id) !== "";
    const title = fmt.text(record.title) || (trial ? "Untitled trial" : "Untitled article");
    const headingId = `research-card-${resultCounter++}`;
    return el("article", {
        class: `card research-card${trial ? " research-trial" : ""}`, id,
        "aria-labelledby": headingId, tabindex: id ? "-1" : null,
    },
        el("div", { class: "research-tags" },
            marker ? el("span", { class: "research-marker" }, marker) : null,
            tag("tier", tierText(record)),
            tag("label", fmt.text(record.evidence) ? `Study type: ${fmt.text(record.evidence)}` : ""),
            tag("regulatory", fmt.text(record.regulatory_status)),
            notPeerReviewed(record) ? tag("preprint", "not peer-reviewed") : null),
        el("h4", { id: headingId, class: "card-name" }, title),
        trial ? trialLine(record) : paperLine(record),
        record.source ? el("p", { class: "card-source" }, `From ${sourceName(record.source)}`) : null,
        identifiers(record));
}

function tag(kind, value) {
    return value ? el("span", { class: `research-tag tag-${kind}` }, value) : null;
}

function tierText(record) {
    const tier = fmt.text(record.evidence_tier);
    return tier ? `Evidence: ${tier}` : "";
}

function notPeerReviewed(record) {
    return record.peer_reviewed === false || fmt.text(record.evidence) === "preprint" ||
        fmt.text(record.source) === "preprint";
}

function trialLine(record) {
    const parts = [
        fmt.text(record.phase) ? `Phase: ${fmt.text(record.phase)}` : "",
        fmt.text(record.status) ? `Status: ${fmt.text(record.status).replaceAll("_", " ").toLowerCase()}` : "",
    ].filter(Boolean);
    return el("p", { class: "card-kind" }, ["Clinical trial", ...parts].join(" · "));
}

function paperLine(record) {
    const parts = [fmt.text(record.journal), fmt.text(record.year)].filter(Boolean);
    return parts.length > 0 ? el("p", { class: "card-kind" }, parts.join(" · ")) : null;
}

function identifiers(record) {
    const rows = [
        ["PMID", fmt.text(record.pmid)],
        ["DOI", fmt.text(record.doi)],
        ["NCT id", fmt.text(record.nct_id)],
        ["Record address", fmt.text(record.url)],
    ].filter(([, value]) => value !== "");
    if (rows.length === 0) return null;
    return el("dl", { class: "research-ids" }, rows.map(([name, value]) =>
        el("div", { class: "research-id" },
            el("dt", {}, name),
            el("dd", {}, el("code", { class: "research-id-value" }, value),
                copyButton(name, value)))));
}

function copyButton(name, value) {
    const button = el("button", { type: "button", class: "copy-button", "aria-label": `Copy ${name} ${value}` },
        "Copy");
    button.addEventListener("click", async () => {
        try {
            await navigator.clipboard.writeText(value);
            button.textContent = "Copied";
        } catch {
            // No clipboard access: select the text so the person can copy it by hand.
            const range = document.createRange();
            range.selectNodeContents(button.previousElementSibling);
            getSelection().removeAllRanges();
            getSelection().addRange(range);
            button.textContent = "Selected: copy it";
        }
        setTimeout(() => {
            button.textContent = "Copy";
        }, 2000);
    });
    return button;
}

// A quick search answer (/research, or the chat's deep_research tool): cards, then what failed,
// then the disclaimer.
export function quickResult(answer) {
    const records = Array.isArray(answer.results) ? answer.results : [];
    return el("div", { class: "research-result" },
        answer.error ? el("p", { class: "error-text" }, failureText(answer.error)) : null,
        records.length > 0 ? el("ol", { class: "cards research-cards" },
            records.map((record) => el("li", {}, researchCard(record)))) :
            answer.error ? null : el("p", { class: "hint" }, "No studies or trials matched."),
        sourceFailures(answer.errors),
        disclaimer(answer.disclaimer));
}

// A full review (/research/deep): header, cited body, its sources, where-offered blocks, what
// failed, and the disclaimer last. The chat, whose answer already quotes the review, leaves the
// header and body out (withBody false).
export function deepResult(answer, { withBody = true } = {}) {
    const prefix = `review-${resultCounter++}`;
    const findings = Array.isArray(answer.findings) ? answer.findings : [];
    const sources = Array.isArray(answer.sources) ? answer.sources : [];
    const cardIds = new Map(sources.map((source) => [fmt.text(source.marker), `${prefix}-${fmt.text(source.marker)}`]));
    if (answer.error) {
        return el("div", { class: "research-result" },
            el("p", { class: "error-text" }, failureText(answer.error)), disclaimer(answer.disclaimer));
    }
    return el("div", { class: "research-result research-review" },
        withBody && fmt.text(answer.header) ? el("p", { class: "review-header" }, fmt.text(answer.header)) : null,
        withBody ? reviewBody(fmt.text(answer.body), cardIds) : null,
        sources.length > 0 ? el("section", { class: "review-sources", "aria-label": "Sources of the review" },
            el("h3", {}, "Sources"),
            el("ol", { class: "cards research-cards" }, sources.map((source) => el("li", {},
                researchCard(withFinding(source, findings), {
                    id: cardIds.get(fmt.text(source.marker)), marker: fmt.text(source.marker),
                }))))) : null,
        whereOffered(answer.hospitals, answer.hospital_disclaimer),
        runFailures(answer),
        disclaimer(answer.disclaimer));
}

// The synthesis lists its sources with fewer fields than the ranked findings: the journal and
// peer review come from the finding with the same identifier.
function withFinding(source, findings) {
    const same = (record) => ["pmid", "doi", "nct_id", "url"].some((key) =>
        fmt.text(source[key]) !== "" && fmt.text(source[key]) === fmt.text(record[key]));
    return { ...(findings.find(same) ?? {}), ...dropEmpty(source) };
}

function dropEmpty(record) {
    return Object.fromEntries(Object.entries(record).filter(([, value]) => fmt.text(value) !== ""));
}

// "### Heading" lines become headings, "- item" lines list items, other lines paragraphs; inside
// a line **bold** becomes strong text and [S1] or [S1, S2] buttons that jump to the source card.
export function reviewBody(body, cardIds = new Map()) {
    const container = el("div", { class: "review-body" });
    let list = null;
    for (const raw of body.split("\n")) {
        const line = raw.trim();
        if (line === "") {
            list = null;
            continue;
        }
        const heading = /^#{1,6}\s+(.*)$/.exec(line);
        const item = /^[-*•]\s+(.*)$/.exec(line);
        if (heading) {
            list = null;
            container.append(el("h4", { class: "review-heading" }, inline(heading[1], cardIds)));
        } else if (item) {
            if (!list) container.append(list = el("ul", { class: "review-list" }));
            list.append(el("li", {}, inline(item[1], cardIds)));
        } else {
            list = null;
            container.append(el("p", {}, inline(line, cardIds)));
        }
    }
    return container;
}

function inline(text, cardIds) {
    const nodes = [];
    for (const [index, part] of text.split(/\*\*(.+?)\*\*/).entries()) {
        if (part === "") continue;
        nodes.push(index % 2 === 1 ? el("strong", {}, citations(part, cardIds)) : citations(part, cardIds));
    }
    return nodes;
}

function citations(text, cardIds) {
    const nodes = [];
    let last = 0;
    for (const match of text.matchAll(/\[(S\d+(?:\s*,\s*S\d+)*)\]/g)) {
        nodes.push(text.slice(last, match.index));
        const markers = match[1].split(",").map((marker) => marker.trim());
        // A jump button reads as the bracketed marker; a marker without a card keeps its brackets.
        nodes.push(markers.map((marker, i) => [i > 0 ? " " : null, citation(marker, cardIds)]));
        last = match.index + match[0].length;
    }
    nodes.push(text.slice(last));
    return nodes;
}

function citation(marker, cardIds) {
    const id = cardIds.get(marker);
    if (!id) return `[${marker}]`;
    const button = el("button", { type: "button", class: "cite", "aria-label": `Source ${marker}` }, marker);
    button.addEventListener("click", () => {
        const card = document.getElementById(id);
        card?.scrollIntoView({ block: "center", behavior: scrollMotion() });
        card?.focus({ preventScroll: true });
    });
    return button;
}

function whereOffered(blocks, hospitalDisclaimer) {
    const shown = (Array.isArray(blocks) ? blocks : []).filter((block) =>
        Array.isArray(block?.hospitals) && block.hospitals.length > 0);
    if (shown.length === 0) return null;
    return el("section", { class: "where-offered", "aria-label": "Where these treatments are offered" },
        el("h3", {}, "Where these treatments are offered"),
        fmt.text(hospitalDisclaimer) ? el("p", { class: "hospital-disclaimer" }, fmt.text(hospitalDisclaimer)) : null,
        shown.map((block) => el("div", { class: "where-block" },
            el("h4", {}, fmt.text(block.treatment)),
            el("ol", { class: "where-list" }, block.hospitals.map(facility)))));
}

function facility(row) {
    const place = [fmt.text(row.city), fmt.text(row.state)].filter(Boolean).join(", ");
    const counts = `${Number(row.pub_count ?? 0)} publications, ${Number(row.news_count ?? 0)} news mentions`;
    const headlines = (Array.isArray(row.headlines) ? row.headlines : [])
        .map((headline) => [fmt.text(headline?.title), fmt.text(headline?.domain), fmt.text(headline?.date)]
            .filter(Boolean).join(" · "))
        .filter(Boolean);
    return el("li", { class: "where-facility" },
        el("p", { class: "where-name" }, fmt.text(row.name)),
        place ? el("p", { class: "card-kind" }, place) : null,
        el("p", { class: "card-source" }, counts),
        headlines.length > 0 ? el("ul", { class: "where-headlines", "aria-label": "News mentions" },
            headlines.map((line) => el("li", {}, line))) : null);
}

// Per-source failures of a quick search: {"pubmed": "timeout", ...}.
function sourceFailures(errors) {
    const entries = Object.entries(errors && typeof errors === "object" ? errors : {});
    if (entries.length === 0) return null;
    return el("div", { class: "research-failures" },
        el("p", {}, "Some sources gave no answer, so these results may be incomplete:"),
        el("ul", {}, entries.map(([source, reason]) =>
            el("li", {}, `${capitalised(sourceName(source))}: ${reasonText(reason)}`))));
}

// A review's failed searches ({"reason": "search", ...}) and an empty run's reason.
function runFailures(answer) {
    const reasons = Object.keys(answer.errors && typeof answer.errors === "object" ? answer.errors : {});
    const failed = Number(answer.dead_letters ?? 0);
    // An empty run or synthesis says in its body why nothing was found; failures add the cause.
    const nothing = !Array.isArray(answer.findings) || answer.findings.length === 0;
    const lines = [];
    if (failed > 0 || reasons.length > 0) {
        lines.push(`${failed || reasons.length} of the searches failed` +
            (reasons.length > 0 ? ` (${reasons.map(deadLetterText).join("; ")})` : "") + ".");
    }
    if (nothing && failed > 0) {
        lines.push("No study or trial could be fetched: the research sources may be unreachable. Try again later.");
    }
    if (lines.length === 0) return null;
    return el("div", { class: "research-failures" }, lines.map((line) => el("p", {}, line)));
}

// A failed search's reason reads "pubmed: HTTP 500" when it names its source.
function deadLetterText(reason) {
    const match = /^([a-z]+): (.*)$/.exec(fmt.text(reason));
    if (!match || !SOURCE_NAMES[match[1]]) return reasonText(reason);
    return `${capitalised(sourceName(match[1]))}: ${reasonText(match[2])}`;
}

const REASONS = {
    timeout: "it took too long to answer",
    cancelled: "the search was stopped",
    "unknown source": "Calvadi does not know this source",
    failed: "it failed",
};

function reasonText(reason) {
    const text = fmt.text(reason);
    if (REASONS[text]) return REASONS[text];
    if (/^HTTP 5\d\d/.test(text)) return `the service had a problem (${text})`;
    if (/^HTTP 429/.test(text)) return "the service asked Calvadi to slow down; try again in a minute";
    return text || "it failed";
}

function failureText(error) {
    if (error === "research_disabled") return "Online research is off. Turn it on in Settings to search.";
    return `The research could not be run: ${fmt.text(error)}`;
}

function disclaimer(text) {
    return fmt.text(text) ? el("p", { class: "research-disclaimer" }, fmt.text(text)) : null;
}

function capitalised(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
}
