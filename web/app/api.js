// Requests to the local Calvadi engine on this computer.
//
// The session token comes from the page (the engine embeds it) or from the "#t=" fragment that
// the launcher opens the page with. It travels in the X-Calvadi-Token header; only document
// frames, which cannot send headers, carry it as "?t=".

const TOKEN_HEADER = "X-Calvadi-Token";
const token = readToken();

function readToken() {
    const embedded = window.__CALVADI_TOKEN__;
    if (typeof embedded === "string" && embedded !== "") return embedded;
    return new URLSearchParams(location.hash.slice(1)).get("t") ?? "";
}

// The fragment has served its purpose: keep the token out of the address bar and of anything
// a person might copy from it.
if (location.hash.includes("t=")) {
    history.replaceState(null, "", location.pathname + location.search);
}

// Why a request to the engine failed, in words for the person using the page.
export class EngineError extends Error {
    constructor(kind, message) {
        super(message);
        this.kind = kind; // "unauthorized", "unreachable", "busy" or "failed"
    }
}

const MESSAGES = {
    unauthorized:
        "The local Calvadi engine refused this page's access key. Calvadi may have been " +
        "restarted: reload this page, or open Calvadi again.",
    unreachable: "The local Calvadi engine is not answering. Check that Calvadi is still running.",
    busy: "Too many requests at once. Wait a second and try again.",
    unreadable: "The local Calvadi engine sent an answer this page could not read.",
};

// GET a JSON route; parameters that are empty are left out.
export function getJson(path, parameters = {}) {
    const url = new URL(path, location.origin);
    for (const [name, value] of Object.entries(parameters)) {
        if (value !== undefined && value !== null && value !== "") {
            url.searchParams.set(name, String(value));
        }
    }
    return request(url, { method: "GET" });
}

// POST a JSON body to a route that changes something.
export function postJson(path, body = {}) {
    return request(new URL(path, location.origin), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
    });
}

// DELETE: stop or remove what the route names.
export function deleteJson(path) {
    return request(new URL(path, location.origin), { method: "DELETE" });
}

// Every request carries the token; failures become EngineErrors in words.
async function request(url, { headers = {}, ...options }) {
    let response;
    try {
        response = await fetch(url, {
            ...options, headers: { ...headers, [TOKEN_HEADER]: token }, cache: "no-store",
        });
    } catch {
        throw new EngineError("unreachable", MESSAGES.unreachable);
    }
    if (response.status === 401) throw new EngineError("unauthorized", MESSAGES.unauthorized);
    if (response.status === 429) throw new EngineError("busy", MESSAGES.busy);
    if (!response.ok) {
        throw new EngineError("failed", `The local Calvadi engine answered with error ${response.status}.`);
    }
    try {
        return await response.json();
    } catch {
        throw new EngineError("failed", MESSAGES.unreadable);
    }
}

// The header map MapLibre adds to its tile requests.
export function tokenHeaders() {
    return { [TOKEN_HEADER]: token };
}

// A frame address for a guidance document link from the engine, or null when the link does not
// point at the engine's own document route (links come from corpus data).
export function documentFrameUrl(docUrl) {
    if (typeof docUrl !== "string" || !docUrl.startsWith("/emergency/doc/")) return null;
    const url = new URL(docUrl, location.origin);
    if (url.origin !== location.origin || !url.pathname.startsWith("/emergency/doc/")) return null;
    url.searchParams.set("t", token);
    return url.pathname + url.search + url.hash;
}

// The printable emergency card for a place. It opens as a page of its own, which cannot send
// headers, so the token travels as "?t=".
export function cardUrl(place) {
    const url = new URL("/emergency/card", location.origin);
    if (place) url.searchParams.set("location", place);
    url.searchParams.set("t", token);
    return url.pathname + url.search;
}
