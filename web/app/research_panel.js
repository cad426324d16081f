// Online research: the switch in the Settings dialog, the "Online research on" badge, and the
// research panel with its quick search and full review. Switching on is never one click: the
// dialog first says what will leave this computer, and only "Turn on" sends the change.
import { getJson, postJson } from "./api.js";
import { el, fill } from "./dom.js";
import { deepResult, quickResult } from "./research_cards.js";

// parts: dialog, openButton, badge, panel, onEngineError.
export function createResearch(parts) {
    const { dialog, panel } = parts;
    const find = (selector) => dialog.querySelector(selector) ?? panel.querySelector(selector);
    const toggle = find("#research-switch");
    const consent = find("#research-consent");
    const blocked = find("#research-blocked");
    const message = find("#settings-message");
    const form = find("#research-form");
    const off = find("#research-off");
    const progress = find("#research-progress");
    const stop = find("#research-stop");
    const results = find("#research-results");
    let enabled = false;
    let waiting = null; // the AbortController of the run being waited for

    parts.openButton.addEventListener("click", openSettings);
    find("#research-settings").addEventListener("click", openSettings);
    find("#settings-close").addEventListener("click", () => dialog.close());
    toggle.addEventListener("change", () => {
        if (toggle.checked) {
            // Not on yet: only the confirmation switches it.
            toggle.checked = false;
            blocked.hidden = true;
            consent.hidden = false;
            find("#research-confirm").focus();
        } else {
            change(false);
        }
    });
    find("#research-confirm").addEventListener("click", () => change(true));
    find("#research-cancel").addEventListener("click", () => {
        consent.hidden = true;
        toggle.focus();
    });
    dialog.addEventListener("close", () => {
        consent.hidden = true;
    });
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        run(event.submitter?.value === "deep" ? "deep" : "quick");
    });
    stop.addEventListener("click", () => waiting?.abort());

    load();

    async function load() {
        try {
            show(await getJson("/settings"));
        } catch (error) {
            parts.onEngineError(error);
        }
    }

    function openSettings() {
        message.textContent = "";
        if (!dialog.open) dialog.showModal();
        toggle.focus();
    }

    async function change(wanted) {
        consent.hidden = true;
        toggle.disabled = true;
        message.textContent = wanted ? "Turning online research on…" : "Turning online research off…";
        try {
            const view = await postJson("/settings", { research: wanted });
            show(view);
            if (view.blocked) {
                find("#research-blocked-text").textContent = String(view.blocked);
                blocked.hidden = false;
                message.textContent = "";
            } else {
                blocked.hidden = true;
                message.textContent = view.research ? "Online research is on." :
                    "Online research is off. Nothing leaves this computer.";
            }
        } catch (error) {
            const banner = parts.onEngineError(error);
            message.textContent = banner ? "The setting could not be changed: see the message at the top." :
                error.message;
        } finally {
            toggle.disabled = false;
        }
    }

    function show(view) {
        enabled = view.research === true;
        toggle.checked = enabled;
        find("#research-switch-hint").textContent = enabled ?
            "On. When you search, the condition words, with personal details removed, go to PubMed, " +
            "Europe PMC, ClinicalTrials.gov and a news index. Turn it off at any time." :
            "Off unless you turn it on. While it is off, Calvadi sends nothing over the internet.";
        parts.badge.hidden = !enabled;
        off.hidden = enabled;
        form.hidden = !enabled;
        if (!enabled) waiting?.abort();
    }

    async function run(kind) {
        const condition = form.elements.condition.value.trim();
        const intervention = form.elements.therapy.value.trim();
        if (condition === "") {
            progress.textContent = "Type a condition first.";
            form.elements.condition.focus();
            return;
        }
        waiting?.abort();
        const controller = new AbortController();
        waiting = controller;
        const started = performance.now();
        const label = kind === "deep" ? "Full review" : "Quick search";
        const tick = () => {
            const seconds = Math.round((performance.now() - started) / 1000);
            progress.textContent = kind === "deep" ?
                `${label} running: ${seconds} s so far. A full review can take a few minutes.` :
                `${label} running: ${seconds} s so far.`;
        };
        tick();
        const timer = setInterval(tick, 1000);
        stop.hidden = false;
        results.setAttribute("aria-busy", "true");
        fill(results);
        try {
            const answer = await Promise.race([
                kind === "deep" ?
                    getJson("/research/deep", { condition, intervention }) :
                    getJson("/research", { condition, intervention }),
                aborted(controller.signal),
            ]);
            const seconds = ((performance.now() - started) / 1000).toFixed(1);
            if (answer.enabled === false) {
                await load();
                progress.textContent = "Online research is off. Turn it on in Settings to search.";
                return;
            }
            progress.textContent = `${label} finished in ${seconds} s.`;
            fill(results, kind === "deep" ? deepResult(answer) : quickResult(answer));
        } catch (error) {
            if (error.name === "AbortError") {
                progress.textContent = `Stopped waiting for the ${label.toLowerCase()}.`;
            } else {
                const banner = parts.onEngineError(error);
                progress.textContent = banner ? "The research could not be run: see the message at the top." :
                    error.message;
            }
        } finally {
            clearInterval(timer);
            if (waiting === controller) {
                waiting = null;
                stop.hidden = true;
                results.removeAttribute("aria-busy");
            }
        }
    }
}

// Rejects with an AbortError when the person stops waiting; the engine finishes the run on its
// own, and its answer is dropped.
function aborted(signal) {
    return new Promise((_, reject) => {
        signal.addEventListener("abort", () => reject(new DOMException("Stopped waiting", "AbortError")));
    });
}
