// The assistant model's panel: whether this computer can run it, what it needs on disk, and its
// download (install, progress, cancel, resume) and removal. Fed by /agent/status, which is asked
// again every half second only while a download runs.
import { deleteJson, getJson, postJson } from "./api.js";
import { el, fill } from "./dom.js";
import { text } from "./format.js";

const POLL_MS = 500;
const RUNNING = new Set(["starting", "downloading", "retrying", "verifying"]);

export function createModelPanel({ panel, onEngineError }) {
    const part = (id) => panel.querySelector(`#${id}`);
    const bar = part("model-bar");
    const buttons = { install: part("model-install"), cancel: part("model-cancel"), remove: part("model-remove") };
    let status = null;
    let removal = null; // the last removal report, shown until the next download
    let timer = null;
    let asked = 0; // answers to older status requests are dropped

    buttons.install.addEventListener("click", () => act(() => postJson("/agent/install"), () => {
        removal = null;
    }));
    buttons.cancel.addEventListener("click", () => act(() => deleteJson("/agent/install")));
    buttons.remove.addEventListener("click", () => act(() => deleteJson("/agent/model"), (report) => {
        removal = report;
    }));

    refresh();

    async function refresh() {
        clearTimeout(timer);
        const request = ++asked;
        try {
            const answer = await getJson("/agent/status");
            if (request !== asked) return;
            status = answer;
            render();
        } catch (error) {
            if (request !== asked) return;
            part("model-summary").textContent = "unknown";
            fill(part("model-state"), error.message);
            onEngineError(error);
            return;
        }
        if (running()) timer = setTimeout(refresh, POLL_MS);
    }

    // Runs one install route; its answer is a part of the status, so the status is asked again.
    async function act(send, use = () => {}) {
        for (const button of Object.values(buttons)) button.disabled = true;
        try {
            use(await send());
        } catch (error) {
            fill(part("model-state"), error.message);
            onEngineError(error);
        } finally {
            for (const button of Object.values(buttons)) button.disabled = false;
        }
        await refresh();
    }

    function running() {
        return status !== null && RUNNING.has(status.download?.state);
    }

    function render() {
        const download = status.download ?? {};
        const readiness = status.readiness ?? {};
        part("model-summary").textContent = summaryWords(status, running());
        part("model-note").textContent = text(readiness.note);
        // Whether this computer suits the model matters before it is fetched, not while or after.
        part("model-readiness").hidden = running() || status.installed === true;
        renderReadiness(readiness);
        renderProgress(download);
        fill(part("model-state"), stateWords(download, removal) || restingWords(status));
        renderButtons();
    }

    function renderReadiness(readiness) {
        const reasons = Array.isArray(readiness.reasons) ? readiness.reasons.map(text) : [];
        const slow = readiness.can_run === false;
        const verdict = [
            slow ? "The assistant may be too slow on this computer:"
                : `This computer can run the assistant${readiness.gpu_full_offload ? " on its graphics card" : ""}.`,
            status.runtime_ok === false ? "The program that runs the model is missing from this installation." : "",
        ];
        part("model-verdict").textContent = verdict.filter(Boolean).join(" ");
        part("model-advice").hidden = !slow;
        const list = part("model-reasons");
        fill(list, reasons.map((reason) => el("li", {}, reason)));
        list.hidden = reasons.length === 0;
        const disk = `It needs ${size(readiness.needs_bytes)} of disk space; ${size(readiness.free_disk_bytes)} is free.`;
        part("model-disk").textContent = readiness.disk_ok === false ? `Not enough disk space. ${disk}` : disk;
        part("model-disk").className = readiness.disk_ok === false ? "error-text" : "";
    }

    function renderProgress(download) {
        const shown = running() || (download.state === "cancelled" && download.downloaded > 0);
        part("model-progress").hidden = !shown;
        if (!shown) return;
        const total = Number(download.total) || 0;
        const done = Number(download.downloaded) || 0;
        const fillBar = bar.querySelector(".progress-fill");
        // Until the size is known the bar only shows that something is happening.
        bar.classList.toggle("indeterminate", total === 0);
        if (total === 0) {
            bar.removeAttribute("aria-valuenow");
            bar.setAttribute("aria-valuetext", `${size(done)} downloaded`);
            fillBar.style.width = "";
        } else {
            const percent = Math.min(100, Math.floor((done / total) * 100));
            bar.setAttribute("aria-valuenow", String(percent));
            bar.setAttribute("aria-valuetext", `${percent}%: ${size(done)} of ${size(total)}`);
            fillBar.style.width = `${percent}%`;
        }
        const rate = Number(download.rate_bps) || 0;
        part("model-amount").textContent = [
            total > 0 ? `${size(done)} of ${size(total)}` : `${size(done)} downloaded`,
            running() && rate > 0 ? `${(rate / 1e6).toFixed(1)} MB/s` : "",
            running() && rate > 0 && total > done ? timeLeft((total - done) / rate) : "",
        ].filter(Boolean).join(" · ");
    }

    function renderButtons() {
        const busy = running();
        const kept = Number(status.resumable_bytes) || 0;
        const installed = status.installed === true;
        const focused = Object.values(buttons).find((button) => button === document.activeElement);
        buttons.install.hidden = busy || installed;
        buttons.install.textContent = kept > 0 ? `Resume (${size(kept)} kept)` : "Install the assistant";
        buttons.cancel.hidden = !busy;
        buttons.remove.hidden = busy || !(installed ? status.removable : kept > 0 || status.download?.state === "error");
        buttons.remove.textContent = installed ? "Remove the model" : "Delete the downloaded files";
        // A button that went away hands the keyboard focus to the one that replaced it.
        if (focused?.hidden) Object.values(buttons).find((button) => !button.hidden)?.focus();
    }
}

function summaryWords(status, running) {
    const download = status.download ?? {};
    if (running) {
        const total = Number(download.total) || 0;
        if (download.state === "downloading" && total > 0) {
            return `downloading, ${Math.floor((Number(download.downloaded) / total) * 100)}%`;
        }
        return { starting: "starting the download", retrying: "download interrupted, trying again",
            verifying: "checking the download" }[download.state] ?? "downloading";
    }
    if (status.installed) return status.runtime_ok === false ? "installed, but it cannot run" : "installed";
    if (Number(status.resumable_bytes) > 0) return "not installed (download paused)";
    return "not installed; answers come from the offline library";
}

// What the download is doing, in words; after a removal, what was removed.
function stateWords(download, removal) {
    const error = text(download.error);
    switch (download.state) {
    case "starting":
        return "Starting the download…";
    case "downloading":
        return "Downloading the assistant model. Search and first aid keep working meanwhile.";
    case "retrying":
        return `The connection dropped; trying again (attempt ${download.attempt ?? "?"}).${error ? ` ${error}` : ""}`;
    case "verifying":
        return "Checking that the download is complete and unaltered…";
    case "done":
        return download.verified === false
            ? "Installed, unverified: the download site published no checksum, so this copy could not be checked."
            : "Installed and checked. The assistant answers your next question.";
    case "cancelled":
        return `Download stopped. ${size(download.downloaded)} kept: Resume carries on from there.`;
    case "error":
        return `The download failed: ${error || "unknown error"}`;
    default:
        return removal ? removalWords(removal) : "";
    }
}

// A model in place with no download in this session: where it came from.
function restingWords(status) {
    if (status.installed !== true) return "";
    return status.removable ? "Installed in Calvadi's data folder." : "The assistant model came with this installation of Calvadi.";
}

function removalWords(removal) {
    const names = Array.isArray(removal.removed) ? removal.removed.map(text) : [];
    const removed = names.length > 0
        ? `Removed ${names.join(", ")} (${size(removal.freed_bytes)} freed).` : "Nothing to remove.";
    const note = text(removal.note);
    return removal.still_installed && note ? `${removed} ${note.charAt(0).toUpperCase()}${note.slice(1)}.` : removed;
}

// "4.37 GB" from a gigabyte up, "512 MB" below: decimal units, as disks are sold.
function size(bytes) {
    const value = Number(bytes) || 0;
    return value >= 1e9 ? `${(value / 1e9).toFixed(2)} GB` : `${Math.round(value / 1e6)} MB`;
}

function timeLeft(seconds) {
    if (seconds < 60) return "less than a minute left";
    const minutes = Math.round(seconds / 60);
    return minutes < 120 ? `about ${minutes} min left` : `about ${Math.round(minutes / 60)} hours left`;
}
