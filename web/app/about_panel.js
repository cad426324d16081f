// About Calvadi, in the Settings dialog: the running version and "Check for updates". The check
// runs only when the person presses the button; the engine then asks the release list once and
// downloads nothing. A newer build is described (version, size, SHA-256) with its address to
// copy, never as a link: the address comes from a server on the internet, and the person should
// fetch it themselves in a browser they trust and compare the digest.
import { getJson, postJson } from "./api.js";
import { el, fill } from "./dom.js";
import { text } from "./format.js";

// parts: section, openButton, onEngineError.
export function createAboutPanel({ section, openButton, onEngineError }) {
    const find = (selector) => section.querySelector(selector);
    const version = find("#about-version");
    const button = find("#update-check");
    const result = find("#update-result");

    openButton.addEventListener("click", async () => {
        if (version.dataset.known) return;
        try {
            const health = await getJson("/health");
            version.textContent = text(health.version) || "unknown";
            version.dataset.known = "1";
        } catch (error) {
            onEngineError(error);
        }
    });

    button.addEventListener("click", async () => {
        button.disabled = true;
        fill(result, el("p", {}, "Checking for updates…"));
        try {
            showAnswer(result, await postJson("/updates/check"));
        } catch (error) {
            if (!onEngineError(error)) fill(result, el("p", {}, error.message));
        } finally {
            button.disabled = false;
        }
    });
}

function showAnswer(result, answer) {
    const current = text(answer.current);
    const latest = text(answer.latest);
    const error = text(answer.error);
    result.dataset.outcome = outcomeOf(answer, error);
    if (answer.ok === true && answer.update_available === true) {
        fill(result, ...newerBuild(answer, current, latest));
        fitToText(result.querySelector("#update-address"));
    } else if (answer.ok === true) {
        fill(result, el("p", { class: "update-headline" }, `Calvadi is up to date (version ${current}).`));
    } else {
        fill(result, el("p", { class: "update-headline" }, failureWords(error, latest, answer)));
    }
}

function outcomeOf(answer, error) {
    if (answer.ok === true) return answer.update_available === true ? "newer" : "current";
    if (error.startsWith("no_desktop_build_for_")) return "no-build";
    if (error.startsWith("unreachable") || error.startsWith("http_")) return "unreachable";
    return error === "no_releases_url" ? "no-address" : "failed";
}

function failureWords(error, latest, answer) {
    if (error.startsWith("no_desktop_build_for_")) {
        const computer = [text(answer.platform), text(answer.arch)].filter(Boolean).join(", ");
        return `Version ${latest} is out, but there is no build of it for this computer (${computer}).`;
    }
    if (error.startsWith("unreachable") || error.startsWith("http_")) {
        return "Could not reach the update server. Check the internet connection and try again later.";
    }
    if (error === "no_releases_url") return "This copy of Calvadi has no update address, so it cannot check for updates.";
    if (error === "refusing_non_https") return "The update address is not a secure (https) address, so Calvadi did not use it.";
    if (error === "malformed_manifest") return "The update server's answer could not be read. Try again later.";
    return "The update check failed. Try again later.";
}

function newerBuild(answer, current, latest) {
    // A read-only box that wraps, so the whole address can be read before it is copied.
    const address = el("textarea", {
        id: "update-address", class: "update-address", readonly: true, rows: 2, spellcheck: "false",
    }, text(answer.url));
    const copied = el("span", { class: "update-copied", role: "status" });
    const copy = el("button", { type: "button", class: "action" }, "Copy address");
    copy.addEventListener("click", async () => {
        address.select();
        try {
            await navigator.clipboard.writeText(address.value);
            copied.textContent = "Copied.";
        } catch {
            copied.textContent = "Selected: copy it with Ctrl+C.";
        }
    });
    return [
        el("p", { class: "update-headline" }, `A newer version is available: ${latest} (you have ${current}).`),
        el("dl", { class: "update-facts" },
            el("dt", {}, "Size"), el("dd", {}, size(answer.bytes)),
            el("dt", {}, "SHA-256"), el("dd", { class: "update-digest" }, text(answer.sha256))),
        el("label", { for: "update-address" }, "Download address"),
        el("div", { class: "update-copy" }, address, copy, copied),
        el("p", { class: "hint" }, "Calvadi downloads and installs nothing itself. Open the address in " +
            "your web browser, and before installing, check that the file's SHA-256 matches the one above."),
    ];
}

// The address box as tall as its wrapped text, so no part of the address is out of sight.
function fitToText(box) {
    const borders = box.offsetHeight - box.clientHeight;
    box.style.height = `${box.scrollHeight + borders}px`;
}

// "48.2 MB (50,593,792 bytes)": decimal units, as disks are sold, and the exact count to compare.
function size(bytes) {
    const value = Number(bytes);
    if (!Number.isFinite(value) || value <= 0) return "not given";
    const exact = `${value.toLocaleString("en-US")} bytes`;
    if (value < 1e6) return exact;
    const rounded = value >= 1e9 ? `${(value / 1e9).toFixed(2)} GB` : `${(value / 1e6).toFixed(1)} MB`;
    return `${rounded} (${exact})`;
}
