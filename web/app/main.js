// Wires the page together: status strip, search, chat, model panel, first-aid reader, emergency
// screen, map, official alerts, the person's own feeds, and online research with its settings.
import { showStatus } from "./status.js";
import { createReader } from "./reader.js";
import { createMap } from "./map.js";
import { createSearch } from "./search.js";
import { createEmergencyScreen } from "./emergency_screen.js";
import { createChat } from "./chat.js";
import { createModelPanel } from "./model_panel.js";
import { createAlertsPanel } from "./alerts_panel.js";
import { createFeedsPanel } from "./feeds_panel.js";
import { createResearch } from "./research_panel.js";
import { createAboutPanel } from "./about_panel.js";
import { scrollMotion } from "./dom.js";

const byId = (id) => document.getElementById(id);

// Engine failures that no retry of the same request will cure get a banner above everything;
// answers whether the error was one of them.
function showEngineError(error) {
    if (error.kind !== "unauthorized" && error.kind !== "unreachable") return false;
    byId("engine-error-text").textContent = error.message;
    byId("engine-error").hidden = false;
    byId("status").className = "status down";
    byId("status-text").textContent = "Not connected to the local Calvadi engine.";
    return true;
}
byId("engine-reload").addEventListener("click", () => location.reload());

// The place typed last (in either place box, or read from a sentence) is where the emergency
// screen looks for hospitals.
let lastPlace = "";
const place = {
    get: () => lastPlace,
    set: (value) => {
        lastPlace = value;
    },
};
byId("place").addEventListener("change", (event) => place.set(event.target.value.trim()));

const reader = createReader(byId("reader"));
const map = createMap(byId("map"), {
    legend: byId("map-legend"),
    attribution: byId("map-attribution"),
    // The card is looked up among those the markers were drawn for: the search results and each
    // chat answer number their cards from 1.
    onMarker(number, owner) {
        const card = (owner ?? document).querySelector(`.card[data-number="${number}"]`);
        card?.scrollIntoView({ block: "center", behavior: scrollMotion() });
        card?.focus({ preventScroll: true });
    },
});

createSearch({
    form: byId("search-form"),
    progress: byId("search-progress"),
    results: byId("results"),
    intro: byId("intro"),
    notes: byId("search-notes"),
    places: byId("places"),
    guidance: byId("guidance"),
    map,
    reader,
    onEngineError: showEngineError,
    onPlace: place.set,
});

const emergencyScreen = createEmergencyScreen({
    dialog: byId("emergency-screen"),
    openButton: byId("emergency-open"),
    reader,
    place,
    onEngineError: showEngineError,
});

createChat({
    form: byId("chat-form"),
    log: byId("chat-log"),
    coldStart: byId("chat-cold-start"),
    forget: byId("chat-forget"),
    map,
    reader,
    emergencyScreen,
    onPlace: place.set,
    onEngineError: showEngineError,
});

createModelPanel({ panel: byId("model-panel"), onEngineError: showEngineError });
createAlertsPanel({
    panel: byId("alerts-panel"), banner: byId("alert-banner"), reader, onEngineError: showEngineError,
});
createFeedsPanel({ panel: byId("feeds-panel"), onEngineError: showEngineError });
createResearch({
    dialog: byId("settings"),
    openButton: byId("settings-open"),
    badge: byId("research-badge"),
    panel: byId("research-panel"),
    onEngineError: showEngineError,
});
createAboutPanel({ section: byId("about"), openButton: byId("settings-open"), onEngineError: showEngineError });

showStatus(byId("status")).catch(showEngineError);
