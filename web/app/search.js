// Emergency search: the need box, the place box and the kind chips, answered by the engine's
// /search (places and services) and /treatment (first-aid steps) routes.
import { cardUrl, getJson } from "./api.js";
import { el, fill, scrollMotion } from "./dom.js";
import { resultCard } from "./cards.js";
import { resultPosition } from "./map.js";
import { fetchGuidance, renderGuidance } from "./guidance.js";
import * as fmt from "./format.js";

const RESULT_COUNT = 8;
// Guidance reaches the page only through the first-aid lookup, which refuses weak matches;
// guides that a general search ranks among places are left to it.
const GUIDE_KINDS = new Set(["guidance"]);

export function createSearch(parts) {
    const { form, progress, results, notes, places, guidance } = parts;
    let generation = 0;
    // The markers of the results shown, drawn again when the chat has used the map since.
    let mapView = { points: [], origin: null };

    form.addEventListener("submit", (event) => {
        event.preventDefault();
        run();
    });

    async function run() {
        const request = {
            need: form.elements.need.value.trim(),
            place: form.elements.place.value.trim(),
            kind: form.elements.kind.value,
        };
        if (request.need === "" && (request.place === "" || request.kind === "guidance")) {
            progress.textContent = "Type what you need, for example “stroke” or “how to stop bleeding”.";
            form.elements.need.focus();
            return;
        }
        const current = ++generation;
        progress.textContent = "Searching the offline directory…";
        results.setAttribute("aria-busy", "true");
        const wantsPlaces = request.kind !== "guidance";
        const wantsGuidance = request.need !== "" && (request.kind === "" || request.kind === "guidance");
        try {
            const [placesAnswer, guidanceAnswer] = await Promise.all([
                wantsPlaces ? getJson("/search", {
                    need: request.need, kind: request.kind, location: request.place, k: RESULT_COUNT,
                }) : null,
                wantsGuidance ? fetchGuidance(request.need) : null,
            ]);
            if (current !== generation) return; // a newer search has started
            show(request, placesAnswer, guidanceAnswer);
        } catch (error) {
            if (current !== generation) return;
            progress.textContent = parts.onEngineError(error)
                ? "The search could not run: see the message at the top." : error.message;
        } finally {
            if (current === generation) results.removeAttribute("aria-busy");
        }
    }

    function show(request, placesAnswer, guidanceAnswer) {
        const summary = [];
        parts.intro.hidden = true;
        fill(notes);
        places.hidden = true;
        guidance.hidden = true;
        if (placesAnswer) {
            const place = placesAnswer.query?.location || request.place;
            if (place) parts.onPlace(place);
            showNotes(notes, placesAnswer, place);
            summary.push(showPlaces(request, placesAnswer, place, guidanceAnswer !== null));
        } else {
            showMap([], null);
        }
        if (guidanceAnswer) {
            const count = renderGuidance(guidance, request.need, guidanceAnswer,
                { onOpenDocument: parts.reader.open });
            summary.push(count > 0 ? `${count} first-aid passage${count === 1 ? "" : "s"}.` :
                "No close first-aid match.");
        }
        orderPanels(request, placesAnswer, guidanceAnswer);
        progress.textContent = summary.filter(Boolean).join(" ");
        if (results.getBoundingClientRect().top > window.innerHeight * 0.6) {
            results.scrollIntoView({ block: "start", behavior: scrollMotion() });
        }
    }

    // Places first when the person asked for a kind of place or said where they are, unless the
    // engine recognised an emergency: then the urgent banner and guide come first.
    function orderPanels(request, placesAnswer, guidanceAnswer) {
        const located = request.place !== "" || Boolean(placesAnswer?.query?.location);
        const placesFirst = !guidanceAnswer?.urgent && (request.kind !== "" || located);
        const [first, second] = placesFirst ? [places, guidance] : [guidance, places];
        results.insertBefore(first, second);
    }

    function showMap(points, origin) {
        mapView = { points, origin };
        parts.map.showResults(points, origin, results);
    }

    function showOnMap(number) {
        if (!parts.map.shows(results)) parts.map.showResults(mapView.points, mapView.origin, results);
        parts.map.focusResult(number);
    }

    function showPlaces(request, answer, place, guidanceShown) {
        const body = places.querySelector("#places-body");
        const kind = answer.query?.kind || request.kind;
        if (answer.available === false) {
            places.hidden = false;
            fill(body, el("p", { class: "empty" },
                "No emergency data is installed on this computer, so there is nothing to search. " +
                "Calling 911 / 112 still works."));
            showMap([], null);
            return "No emergency data installed.";
        }
        if (answer.error) {
            places.hidden = false;
            fill(body, el("p", { class: "error-text" }, `The search failed: ${answer.error}`));
            showMap([], null);
            return "The search failed.";
        }
        const all = Array.isArray(answer.results) ? answer.results : [];
        const shown = guidanceShown ? all.filter((record) => !GUIDE_KINDS.has(record.kind)) : all;
        if (shown.length === 0 && all.length > 0) {
            showMap([], null);
            return "";
        }
        places.hidden = false;
        if (shown.length === 0) {
            const text = kind ? fmt.emptyText(kind) :
                `Nothing in the offline directory matched ${fmt.quoted(request.need)}.`;
            fill(body, el("p", { class: "empty" }, text), kind === "veterinary" ? el("p", { class: "hint" },
                "For an animal emergency, call a local vet. Pet first aid is under “First aid”.") : null);
            showMap([], origin(answer, place));
            return `${text}.`;
        }
        const points = fillGroups(body, shown);
        if (place && answer.location_resolved === true) body.append(cardLink(place));
        showMap(points, origin(answer, place));
        return placesSummary(shown);
    }

    // Cards grouped by kind in the engine's order; records with a position are numbered as
    // their map markers are.
    function fillGroups(body, records) {
        const groups = new Map();
        for (const record of records) {
            const kind = record.kind ?? "other";
            if (!groups.has(kind)) groups.set(kind, []);
            groups.get(kind).push(record);
        }
        const points = [];
        const sections = [];
        for (const [kind, members] of groups) {
            const cards = members.map((record) => {
                const point = resultPosition(record);
                const number = point ? points.length + 1 : null;
                if (point) points.push({ ...point, number, label: fmt.text(record.name) || fmt.kindName(kind) });
                return el("li", {}, resultCard(record, {
                    number, onShowOnMap: showOnMap, onOpenDocument: parts.reader.open,
                }));
            });
            sections.push(el("section", { class: "result-group", "aria-label": fmt.kindPlural(kind) },
                el("h3", {}, `${fmt.kindPlural(kind)} (${members.length})`),
                el("ol", { class: "cards" }, cards)));
        }
        fill(body, sections);
        return points;
    }

    return { run };
}

function origin(answer, place) {
    const coords = answer.location_coords;
    if (!Array.isArray(coords) || coords.length !== 2) return null;
    return { lat: Number(coords[0]), lon: Number(coords[1]), label: place };
}

function placesSummary(records) {
    const nearest = records.map(fmt.distance).find(Boolean);
    const kinds = new Set(records.map((record) => record.kind));
    const what = kinds.size === 1 ? fmt.kindPlural([...kinds][0]).toLowerCase() : "results";
    return `${records.length} ${what} found.${nearest ? ` Nearest: ${nearest.text}.` : ""}`;
}

// What the engine made of the request: the sentence it read, where it placed the place, and
// the warning when it could not place it.
function showNotes(notes, answer, place) {
    const query = answer.query;
    if (query?.extracted) {
        const what = query.kind ? fmt.kindName(query.kind) : fmt.quoted(query.need);
        notes.append(el("p", { class: "note note-extracted" },
            el("strong", {}, "Understood as: "), what,
            query.location ? ` near ${fmt.quoted(query.location)}` : ""));
    }
    if (answer.location_warning) {
        notes.append(el("div", { class: "location-warning", role: "alert" },
            el("strong", {}, "Place not found. "), fmt.text(answer.location_warning)));
    } else if (answer.location_resolved === true) {
        notes.append(el("p", { class: "note" }, placeNote(answer, place)));
    }
}

function placeNote(answer, place) {
    if (answer.location_precision === "coordinates") return `Sorted by distance from ${place}.`;
    if (Array.isArray(answer.location_coords)) {
        return `Sorted by distance from the centre of ${fmt.quoted(place)}.`;
    }
    return `Showing places that match ${fmt.quoted(place)}.`;
}

// The printable card of numbers, nearest hospitals and first steps for the place searched.
function cardLink(place) {
    return el("p", { class: "card-print" }, el("a", {
        class: "card-link", href: cardUrl(place), target: "_blank", rel: "noopener",
    }, "Print emergency card"), ` for ${place}`);
}
