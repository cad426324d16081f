// The status strip: whether the local engine answers, how much emergency data it holds, and the
// corpus problems /health reports, in plain words.
import { getJson } from "./api.js";
import { el, fill } from "./dom.js";

const FLAG_TEXTS = {
    corpus_unverified:
        "The emergency data did not pass its integrity check. Results may be incomplete or altered; " +
        "reinstall Calvadi's data when you can.",
    containers_degraded:
        "Part of the facility directory could not be loaded, so some places may be missing.",
    corpus_encoder_mismatch:
        "The emergency data was built by a different search model than the one installed, so " +
        "search results may be poor.",
};

// Fetches /health and shows it; returns the health object, or throws the EngineError after
// showing it.
export async function showStatus(strip) {
    try {
        const health = await getJson("/health");
        render(strip, health);
        return health;
    } catch (error) {
        setState(strip, "down", "Not connected to the local Calvadi engine.", []);
        throw error;
    }
}

function render(strip, health) {
    if (!health.emergency) {
        setState(strip, "warn",
            "No emergency data is installed on this computer: search will find nothing. " +
            "Calling 911 / 112 still works.", []);
        return;
    }
    const count = Number(health.resources ?? 0).toLocaleString("en-US");
    const flags = Object.keys(FLAG_TEXTS).filter((flag) => health[flag] === true)
        .map((flag) => FLAG_TEXTS[flag]);
    const errors = Array.isArray(health.container_errors) ? health.container_errors : [];
    if (health.containers_degraded && errors.length > 0) {
        flags.push(`Details: ${errors.map(String).join("; ")}`);
    }
    if (flags.length > 0) {
        setState(strip, "warn", `Usable, with problems: ${count} emergency records on this computer.`, flags);
    } else {
        setState(strip, "ok", `Ready: ${count} emergency records on this computer.`, []);
    }
}

function setState(strip, state, summary, flags) {
    strip.className = `status ${state}`;
    fill(strip.querySelector("#status-text"), summary);
    const list = strip.querySelector("#status-flags");
    fill(list, flags.map((flag) => el("li", {}, flag)));
    list.hidden = flags.length === 0;
}
