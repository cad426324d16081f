// The emergency screen: full-window, over whatever the person was doing. The call line comes
// first, then one-tap urgent guides (the same list the engine answers emergencies with), then
// the nearest hospitals for the last place typed. Closing it (button or Escape) returns to the
// page exactly as it was.
import { cardUrl, getJson } from "./api.js";
import { el, fill } from "./dom.js";
import { resultCard } from "./cards.js";
import { createCprCoach } from "./cpr_coach.js";

const HOSPITAL_COUNT = 3;

export function createEmergencyScreen({ dialog, openButton, reader, place, onEngineError }) {
    const placeInput = dialog.querySelector("#emergency-place");
    const hospitals = dialog.querySelector("#emergency-hospitals");
    const urgentMessage = dialog.querySelector("#urgent-message");
    const guides = dialog.querySelector("#urgent-guides");
    const cardLink = dialog.querySelector("#emergency-card");
    const coach = createCprCoach(dialog.querySelector("#cpr-coach"));
    // Closing the screen, by any means, ends the beat and the voice.
    dialog.addEventListener("close", () => coach.stop());

    openButton.addEventListener("click", open);
    dialog.querySelector("#emergency-close").addEventListener("click", () => dialog.close());
    dialog.querySelector("#emergency-place-form").addEventListener("submit", (event) => {
        event.preventDefault();
        place.set(placeInput.value.trim());
        showHospitals(place.get());
    });
    // Opened by its button, or by the chat when the assistant switches the screen on.
    function open() {
        if (dialog.open) return;
        placeInput.value = place.get();
        fill(urgentMessage);
        dialog.showModal();
        if (guides.childElementCount === 0) showGuides();
        showHospitals(place.get());
    }

    async function showGuides() {
        try {
            const answer = await getJson("/emergency/guides");
            const list = Array.isArray(answer.guides) ? answer.guides : [];
            fill(guides, list.map((guide) => el("li", {}, guideButton(guide))));
            if (list.length === 0) fill(urgentMessage, "No first-aid guides are installed. Call 911 / 112.");
        } catch (error) {
            fill(urgentMessage, error.message);
            onEngineError(error);
        }
    }

    function guideButton(guide) {
        const button = el("button", { type: "button", title: String(guide.title ?? "") },
            String(guide.button ?? guide.title ?? ""));
        button.addEventListener("click", () => {
            if (!reader.open(guide.doc_url, guide.title || guide.button)) {
                fill(urgentMessage, `The guide “${button.textContent}” cannot be opened. Call 911 / 112.`);
            }
        });
        return button;
    }

    async function showHospitals(where) {
        cardLink.href = cardUrl(where);
        if (where === "") {
            fill(hospitals, el("p", { class: "hint" },
                "Type your town above to see the nearest hospitals with their phone numbers."));
            return;
        }
        fill(hospitals, el("p", { class: "hint" }, "Looking up the nearest hospitals…"));
        try {
            const answer = await getJson("/search", {
                need: "emergency", kind: "hospital", location: where, k: HOSPITAL_COUNT,
            });
            const records = Array.isArray(answer.results) ? answer.results : [];
            fill(hospitals,
                answer.location_warning ? el("div", { class: "location-warning", role: "alert" },
                    String(answer.location_warning)) : null,
                answer.error ? el("p", { class: "error-text" }, `The search failed: ${answer.error}`) : null,
                records.length === 0 && !answer.error
                    ? el("p", { class: "empty" }, "No hospitals in the offline directory.") : null,
                el("ol", { class: "cards" }, records.map((record) => el("li", {},
                    resultCard(record, { number: null, onShowOnMap: () => {}, onOpenDocument: reader.open })))));
        } catch (error) {
            fill(hospitals, el("p", { class: "error-text" }, error.message));
            onEngineError(error);
        }
    }

    return { open };
}
