// Official alerts: the regions watched, how fresh each region's information is, the alerts in
// force (most severe first, as the engine lists them) and, per alert, what to do from the offline
// guide library. Alerts of level 4 and 5 also go in a banner read out at once. Everything shown
// comes from signed alerts; user feeds never reach this panel.
import { getJson, postJson } from "./api.js";
import { el, fill } from "./dom.js";
import { text } from "./format.js";

const REFRESH_MS = 15_000;
const BANNER_LEVEL = 4;
const SEVERITY_WORDS = { 5: "Extreme", 4: "Severe", 3: "Moderate", 2: "Minor", 1: "Information" };

export function createAlertsPanel({ panel, banner, reader, onEngineError }) {
    const part = (id) => panel.querySelector(`#${id}`);
    const message = part("watch-message");
    let asked = 0; // answers to older refreshes are dropped
    let bannerKey = "";

    part("watch-form").addEventListener("submit", async (event) => {
        event.preventDefault();
        const input = part("watch-region");
        const region = input.value;
        await change("/alerts/watch", region, (answer) => {
            if (answer.ok) {
                input.value = "";
                return answer.already ? "Already watching that region." : "Watching the region now.";
            }
            return refusalWords(answer);
        });
    });
    part("alerts-refresh").addEventListener("click", () => refresh());

    refresh();
    setInterval(refresh, REFRESH_MS);

    async function change(route, region, words) {
        const buttons = panel.querySelectorAll("button");
        for (const button of buttons) button.disabled = true;
        try {
            fill(message, words(await postJson(route, { region })));
        } catch (error) {
            fill(message, error.kind === "failed" ? "Type a region code such as US-CA." : error.message);
            onEngineError(error);
        } finally {
            for (const button of buttons) button.disabled = false;
        }
        await refresh();
    }

    async function refresh() {
        const request = ++asked;
        let state;
        let active;
        try {
            [state, active] = await Promise.all([getJson("/alerts"), getJson("/alerts/active")]);
        } catch (error) {
            if (request !== asked) return;
            fill(part("alert-regions"), el("li", { class: "error-text" }, error.message));
            onEngineError(error);
            return;
        }
        if (request !== asked) return;
        renderRegions(state);
        renderAlerts(Array.isArray(active.events) ? active.events : []);
    }

    function renderRegions(state) {
        const regions = Array.isArray(state.regions) ? state.regions : [];
        const states = state.states ?? {};
        part("alerts-none").hidden = regions.length !== 0;
        fill(part("alert-regions"), regions.map((region) => {
            const button = el("button", { type: "button", class: "action" }, `Stop watching ${region}`);
            button.addEventListener("click", () => change("/alerts/unwatch", region, (answer) =>
                answer.ok ? `Stopped watching ${region}.` : refusalWords(answer)));
            return el("li", { class: "alert-region", "data-region": region },
                el("p", { class: "region-name" }, region),
                regionLines(states[region] ?? {}), button);
        }));
    }

    function renderAlerts(events) {
        part("alerts-empty").hidden = events.length !== 0 || part("alert-regions").childElementCount === 0;
        fill(part("alert-list"), events.map((alert) => alertCard(alert, reader, onEngineError)));
        renderBanner(events.filter((alert) => Number(alert._level) >= BANNER_LEVEL));
    }

    // Rebuilt only when the alerts in it change, so a screen reader announces each once.
    function renderBanner(severe) {
        const key = severe.map((alert) => text(alert.id)).join("\n");
        if (key === bannerKey) return;
        bannerKey = key;
        banner.hidden = severe.length === 0;
        fill(banner, severe.map((alert) => el("p", { class: "alert-banner-line" },
            el("strong", {}, `${levelWords(alert._level)} alert for ${text(alert.region_channel)}: ${text(alert.event)}. `),
            text(alert.headline))));
    }
}

function refusalWords(answer) {
    if (answer.error === "region_limit") {
        return `You can watch at most ${answer.regions_allowed} region(s). Stop watching one first.`;
    }
    return `That region could not be watched: ${text(answer.error)}.`;
}

// The receiver's state in words: connected or since when not, the last alert, rejections.
function regionLines(state) {
    const lines = [];
    const since = state.last_connect_ts > 0 ? clock(state.last_connect_ts) : null;
    if (state.connected) lines.push(`Connected (since ${since ?? "now"})`);
    else lines.push(since ? `Not connected since ${since}` : "Not connected yet");
    if (state.last_event_ts > 0) lines.push(`Last alert received at ${clock(state.last_event_ts)}`);
    if (state.events_rejected > 0) {
        lines.push(`${state.events_rejected} alert(s) rejected: they failed the signature check or were malformed`);
    }
    if (state.last_error) lines.push(`Last problem: ${text(state.last_error)}`);
    return el("ul", { class: "region-state" }, lines.map((line) => el("li", {}, line)));
}

function alertCard(alert, reader, onEngineError) {
    const level = Number(alert._level) || 1;
    const issued = alert._issued_ts ?? Date.parse(alert.issued) / 1000;
    const expires = alert._expires_ts ?? Date.parse(alert.expires) / 1000;
    const help = el("div", { class: "alert-help" });
    const button = el("button", { type: "button", class: "action" }, "What to do");
    button.addEventListener("click", () => showPlaybook(alert, help, button, reader, onEngineError));
    return el("article", { class: `alert-card level-${level}`, "data-id": text(alert.id) },
        el("p", { class: "alert-level" }, `Level ${level} of 5 · ${levelWords(level)} · ${text(alert.region_channel)}`),
        el("h3", { class: "alert-headline" }, text(alert.headline) || text(alert.event)),
        el("p", { class: "alert-times" }, `${text(alert.event)}. Issued ${age(issued)}; expires ${clock(expires)}.`),
        button, help);
}

// The credited instruction of the issuing office and up to three guides from the offline
// library. The alert is named by its id alone: no position goes to the engine here.
async function showPlaybook(alert, help, button, reader, onEngineError) {
    button.disabled = true;
    fill(help, el("p", { class: "hint" }, "Looking up what to do…"));
    try {
        const answer = await postJson("/alerts/playbook", { id: alert.id });
        if (answer.error) {
            fill(help, el("p", { class: "error-text" }, answer.error === "not_active"
                ? "This alert is no longer in force." : `No guidance available (${text(answer.error)}).`));
            return;
        }
        const guides = (Array.isArray(answer.guidance) ? answer.guidance : []).slice(0, 3);
        fill(help,
            answer.instruction ? el("blockquote", { class: "alert-instruction" },
                el("p", {}, text(answer.instruction)),
                el("p", { class: "alert-credit" }, `Instruction from ${text(answer.instruction_source) || "the issuing office"}`))
                : null,
            el("p", { class: "alert-playbook" }, `Offline guides for ${text(answer.playbook)}:`),
            guides.length === 0 ? el("p", { class: "hint" }, "No matching guide in the offline library.")
                : el("ul", { class: "alert-guides" }, guides.map((guide) => el("li", {}, guideButton(guide, reader)))));
    } catch (error) {
        fill(help, el("p", { class: "error-text" }, error.message));
        onEngineError(error);
    } finally {
        button.disabled = false;
    }
}

function guideButton(guide, reader) {
    const title = text(guide.title) || text(guide.topic) || "Guide";
    const button = el("button", { type: "button", class: "urgent-guide" }, `Open the guide: ${title}`);
    const path = text(guide.doc_path).split("/").map(encodeURIComponent).join("/");
    const section = text(guide.heading_id);
    const url = `/emergency/doc/${path}${section ? `#${encodeURIComponent(section)}` : ""}`;
    button.disabled = path === "";
    button.addEventListener("click", () => reader.open(url, title));
    return button;
}

function levelWords(level) {
    return SEVERITY_WORDS[Number(level)] ?? "Alert";
}

// A time of day, with the date when it is not today.
function clock(seconds) {
    if (!Number.isFinite(seconds)) return "unknown";
    const when = new Date(seconds * 1000);
    const time = when.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
    if (when.toDateString() === new Date().toDateString()) return time;
    return `${when.toLocaleDateString([], { month: "short", day: "numeric" })} ${time}`;
}

function age(seconds) {
    if (!Number.isFinite(seconds)) return "at an unknown time";
    const minutes = Math.max(0, Math.round((Date.now() / 1000 - seconds) / 60));
    if (minutes < 1) return "just now";
    if (minutes < 60) return `${minutes} min ago`;
    const hours = Math.floor(minutes / 60);
    return hours < 48 ? `${hours} h ${minutes % 60} min ago` : `${Math.floor(hours / 24)} days ago`;
}
