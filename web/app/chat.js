// The chat beside the search: a question in the person's own words, answered by the assistant
// through /agent (or, without its model, straight from the offline library). Each answer is shown
// as text, never as markup, followed by what its lookups found: first-aid passages that open the
// guide reader, places as cards with their map markers.
import { getJson, postJson } from "./api.js";
import { el, fill, scrollMotion } from "./dom.js";
import { passageCard, resultCard } from "./cards.js";
import { deepResult, quickResult } from "./research_cards.js";
import { resultPosition } from "./map.js";
import * as fmt from "./format.js";

const SESSION_KEY = "calvadi-session";
// Earlier messages sent with a question, newest last; the engine trims them further to its budget.
const HISTORY_TURNS = 20;
const FALLBACK_NOTICES = {
    model_unavailable: "Answered from the offline library: the assistant model isn't installed",
    model_busy: "Answered from the offline library: the assistant is busy with other questions",
};
const FALLBACK_NOTICE = "Answered from the offline library: the assistant couldn't answer this one";

// parts: form, log, coldStart, forget, map, reader, emergencyScreen, onPlace, onEngineError.
export function createChat(parts) {
    const { form, log, coldStart, forget } = parts;
    const input = form.elements.message;
    const send = form.querySelector("button[type='submit']");
    let history = [];
    let running = false;

    form.addEventListener("submit", (event) => {
        event.preventDefault();
        ask(input.value.trim());
    });
    // Enter sends; Shift+Enter starts a new line.
    input.addEventListener("keydown", (event) => {
        if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
            event.preventDefault();
            form.requestSubmit();
        }
    });
    forget.addEventListener("click", forgetConversation);

    async function ask(message) {
        if (running || message === "") return;
        setRunning(true);
        const turn = turnNode(message);
        const body = turn.querySelector(".turn-body");
        log.append(turn);
        input.value = "";
        try {
            coldStart.hidden = !(await loadingModel());
            const answer = await postJson("/agent", {
                message, history: history.slice(-HISTORY_TURNS), session_id: sessionId(),
            });
            history.push({ role: "user", content: message },
                { role: "assistant", content: fmt.text(answer.answer) });
            showAnswer(body, answer);
        } catch (error) {
            const banner = parts.onEngineError(error);
            fill(body, el("p", { class: "error-text" }, banner
                ? "The question could not be sent: see the message at the top." : error.message));
            if (input.value === "") input.value = message; // to send again without retyping
        } finally {
            coldStart.hidden = true;
            setRunning(false);
        }
        if (turn.getBoundingClientRect().top > window.innerHeight * 0.6) {
            turn.scrollIntoView({ block: "start", behavior: scrollMotion() });
        }
    }

    // The first answer after start or after an install starts the model, which takes a while.
    async function loadingModel() {
        try {
            const status = await getJson("/agent/status");
            return status.active === true && status.warm === false;
        } catch {
            return false; // the question itself will report what is wrong
        }
    }

    function setRunning(value) {
        running = value;
        send.disabled = value;
        forget.disabled = value;
        forget.hidden = log.childElementCount === 0;
        log.setAttribute("aria-busy", String(value));
    }

    function showAnswer(body, answer) {
        const calls = Array.isArray(answer.tool_calls) ? answer.tool_calls : [];
        const notice = answer.fallback ? fallbackNotice(answer.fallback) : null;
        fill(body,
            notice ? el("p", { class: "fallback-notice" }, notice) : null,
            el("p", { class: "answer-text" }, fmt.text(answer.answer)),
            sources(calls));
        if (calls.some(screenSwitchedOn)) parts.emergencyScreen.open();
    }

    // Every lookup behind the answer, in the order the assistant made them.
    function sources(calls) {
        const items = calls.map(source);
        if (items.length === 0) return null;
        return el("section", { class: "turn-sources", "aria-label": "Sources" },
            el("h3", {}, "Sources"), items);
    }

    function source(call) {
        const result = call?.result ?? {};
        const records = Array.isArray(result.results) ? result.results : [];
        switch (call?.name) {
        case "treatment_lookup":
            return el("div", { class: "source" },
                el("p", { class: "source-name" }, "Offline first-aid library"),
                records.length === 0 ? el("p", { class: "hint" }, "No passage matched closely.") :
                    el("ol", { class: "cards" }, records.map((record) => el("li", {},
                        passageCard(record, { onOpenDocument: parts.reader.open })))));
        case "emergency_lookup":
            return places(result, records);
        case "initiate_calvadi":
            return screenSource(call);
        case "deep_research":
        case "research_workflow":
            return research(call.name, result);
        default:
            return el("div", { class: "source" }, el("p", { class: "source-name" }, toolName(call?.name)));
        }
    }

    // Places as the search shows them: numbered cards, and their markers on the map.
    function places(result, records) {
        const where = fmt.text(result.query?.location);
        if (where) parts.onPlace(where);
        const points = [];
        const cards = records.map((record) => {
            const point = resultPosition(record, { placed: where !== "" });
            const number = point ? points.length + 1 : null;
            if (point) points.push({ ...point, number, label: fmt.text(record.name) || fmt.kindName(record.kind) });
            return el("li", {}, resultCard(record, {
                number, onShowOnMap: showOnMap, onOpenDocument: parts.reader.open,
            }));
        });
        const list = el("div", { class: "source" },
            el("p", { class: "source-name" }, "Offline directory of places"),
            cards.length === 0 ? el("p", { class: "hint" }, "No place matched.") : el("ol", { class: "cards" }, cards));
        // The newest answer with places takes the map; an older one takes it back when asked.
        const show = () => parts.map.showResults(points, null, list);
        if (points.length > 0) show();
        function showOnMap(number) {
            if (!parts.map.shows(list)) show();
            parts.map.focusResult(number);
        }
        return list;
    }

    // Online research the assistant ran: its studies and trials as the research panel shows them.
    function research(name, result) {
        const title = name === "research_workflow" ? "Online research: full review" : "Online research: quick search";
        if (result.error === "research_disabled") {
            return el("div", { class: "source" }, el("p", { class: "source-name" }, title),
                el("p", { class: "hint" }, "Online research is off, so nothing was searched. It can be turned on in Settings."));
        }
        return el("div", { class: "source" }, el("p", { class: "source-name" }, title),
            name === "research_workflow" ? deepResult(result, { withBody: false }) : quickResult(result));
    }

    function screenSource(call) {
        if (!screenSwitchedOn(call)) {
            return el("div", { class: "source" }, el("p", { class: "source-name" }, "Emergency screen closed"));
        }
        const reopen = el("button", { type: "button", class: "action" }, "Open the emergency screen");
        reopen.addEventListener("click", parts.emergencyScreen.open);
        return el("div", { class: "source" }, el("p", { class: "source-name" }, "Emergency screen"), reopen);
    }

    async function forgetConversation() {
        if (running) return;
        forget.disabled = true;
        try {
            await postJson("/session/reset", { session_id: sessionId() });
            history = [];
            fill(log);
            forget.hidden = true;
        } catch (error) {
            const banner = parts.onEngineError(error);
            log.append(el("p", { class: "error-text" }, banner
                ? "The conversation could not be forgotten: see the message at the top." : error.message));
        } finally {
            forget.disabled = false;
        }
    }
}

// One conversation per tab: the engine keeps what its lookups found under this id.
function sessionId() {
    let id = sessionStorage.getItem(SESSION_KEY);
    if (!id) {
        id = crypto.randomUUID();
        sessionStorage.setItem(SESSION_KEY, id);
    }
    return id;
}

function screenSwitchedOn(call) {
    return call?.name === "initiate_calvadi" && call.result?.action?.state === "on";
}

function fallbackNotice(reason) {
    return FALLBACK_NOTICES[reason] ?? FALLBACK_NOTICE;
}

function turnNode(message) {
    return el("article", { class: "turn" },
        el("p", { class: "turn-question" }, el("span", { class: "turn-who" }, "You asked: "), message),
        el("div", { class: "turn-body" },
            el("p", { class: "hint turn-pending", role: "status" }, "Looking for an answer…")));
}

function toolName(name) {
    return fmt.text(name).replaceAll("_", " ") || "Lookup";
}
