// The map under the results. A default US basemap (states, counties, town names) and, when one is
// installed, a street basemap come from the engine's /tiles routes; country outlines (Natural
// Earth, shipped with the page) are always underneath, so the map still works with no archive at
// all and outside the archives' areas. Nothing is fetched from anywhere but this computer.
import { getJson, tokenHeaders } from "./api.js";
import { el, fill, scrollMotion } from "./dom.js";
import { isEstimatedPosition } from "./format.js";
import { mapStyle } from "./map_style.js";

const WORKER_URL = "/static/vendor/maplibre-gl-csp-worker.js";
const COUNTRIES_URL = "/static/vendor/countries-110m.json";
const OUTLINE_ATTRIBUTION = "Country outlines: Natural Earth (public domain).";
const WORLD_VIEW = { center: [-96, 38], zoom: 2.6 };
const RESULT_MAX_ZOOM = 13;
// A search opens on the typed place and its nearest results, no closer than a zoom that names the
// towns around them (and their neighbours); farther results are a zoom out away.
const FRAMED_RESULTS = 3;
const TOWN_ZOOM = 9;

export function createMap(container, { legend, attribution, onMarker }) {
    let map = null;
    let markers = [];
    let pending = null;

    const ready = start(container, attribution).then((created) => {
        map = created;
        if (pending) show(pending);
    }).catch((error) => {
        container.dataset.basemap = "unavailable";
        fill(container, el("p", { class: "map-message" }, error.message));
    });

    function show(view) {
        for (const marker of markers) marker.remove();
        // The typed place first, so that result markers are drawn over it.
        markers = view.origin ? [placeOrigin(map, view.origin)] : [];
        const select = (number) => onMarker(number, view.owner);
        markers.push(...view.points.map((point) => placeMarker(map, point, select)));
        legend.hidden = view.points.length === 0;
        const framed = view.origin ? markers.slice(0, 1 + FRAMED_RESULTS) : markers;
        frame(map, framed.map((marker) => marker.getLngLat()));
    }

    return {
        ready,
        // points: [{ number, lat, lon, label, estimated }]; origin: { lat, lon, label } or null;
        // owner: the element holding the cards the markers are numbered after (the search results
        // or one chat answer), handed back to onMarker with a marker's number.
        showResults(points, origin, owner = null) {
            pending = { points, origin, owner };
            if (map) show(pending);
        },
        // Whether the markers drawn are the ones `owner` asked for last.
        shows(owner) {
            return pending !== null && pending.owner === owner;
        },
        focusResult(number) {
            const marker = markers.find((candidate) => candidate.number === number);
            if (!map || !marker) return;
            // On a phone the map sits below the list.
            const { top, bottom } = container.getBoundingClientRect();
            if (top < 0 || bottom > window.innerHeight) {
                container.scrollIntoView({ block: "center", behavior: scrollMotion() });
            }
            const view = { center: marker.getLngLat(), zoom: Math.max(map.getZoom(), RESULT_MAX_ZOOM) };
            if (scrollMotion() === "smooth") map.flyTo(view);
            else map.jumpTo(view);
            marker.getElement().focus({ preventScroll: true });
        },
    };
}

async function start(container, attribution) {
    const library = window.maplibregl;
    const topojson = window.topojson;
    if (!library || !topojson) {
        throw new Error("The map library is not installed (run scripts/setup.sh). The list of results has everything the map would show.");
    }
    library.setWorkerUrl(WORKER_URL);
    const [countries, archives] = await Promise.all([loadCountries(topojson), loadArchives()]);
    const map = await createWhenLoaded(library, container, countries, archives);
    container.dataset.basemap = archives.streets ? "streets" : archives.base ? "default" : "outlines";
    fill(attribution, credits(archives).join(" "));
    // The browser tests read the drawn features through the map object.
    window.calvadiMap = map;
    return map;
}

function credits({ base, streets }) {
    const lines = [];
    if (streets) lines.push(`Street map: ${streets.name}. ${plainText(streets.attribution, "© OpenStreetMap")}.`);
    if (base) lines.push(`Map: ${base.name}. ${plainText(base.attribution, "U.S. Census Bureau, Natural Earth")}.`);
    lines.push(OUTLINE_ATTRIBUTION);
    if (!streets) lines.push("No street map is installed on this computer.");
    return lines;
}

async function loadCountries(topojson) {
    const response = await fetch(COUNTRIES_URL);
    if (!response.ok) throw new Error("The built-in country map is missing (run scripts/setup.sh).");
    const world = await response.json();
    return topojson.feature(world, world.objects.countries);
}

// The archives the engine serves: { base, streets }, each its /tiles/meta description or null
// (with neither, the outlines alone).
async function loadArchives() {
    try {
        const meta = await getJson("/tiles/meta");
        return { base: meta.default ?? null, streets: meta.available === true ? meta : null };
    } catch {
        return { base: null, streets: null };
    }
}

function createWhenLoaded(library, container, countries, archives) {
    return new Promise((resolve, reject) => {
        let map;
        try {
            map = new library.Map({
                container,
                style: mapStyle({ countries, ...archives }),
                ...WORLD_VIEW,
                attributionControl: false,
                // Tile requests carry the session token as a header, like every other request.
                transformRequest: (url) =>
                    url.startsWith(`${location.origin}/tiles/`) ? { url, headers: tokenHeaders() } : { url },
            });
        } catch {
            reject(new Error("The map needs WebGL, which this browser does not offer. The list of results has everything the map would show."));
            return;
        }
        map.addControl(new library.NavigationControl({ showCompass: false }), "top-right");
        map.once("load", () => {
            // A street archive covers one area: the map opens on it.
            if (archives.streets?.bounds) {
                const { west, south, east, north } = archives.streets.bounds;
                map.fitBounds([[west, south], [east, north]], { animate: false, padding: 20 });
            }
            resolve(map);
        });
    });
}

function placeMarker(map, point, onMarker) {
    const position = point.estimated ? "approximate position" : "exact position";
    const element = el("button", {
        type: "button",
        class: `marker ${point.estimated ? "marker-estimated" : "marker-exact"}`,
        "aria-label": `${point.number}: ${point.label} (${position})`,
        title: `${point.label} (${position})`,
    }, String(point.number));
    element.addEventListener("click", () => onMarker(point.number));
    const marker = new window.maplibregl.Marker({ element }).setLngLat([point.lon, point.lat]).addTo(map);
    marker.number = point.number;
    return marker;
}

function placeOrigin(map, origin) {
    const element = el("span", { class: "marker marker-origin", role: "img",
        "aria-label": `Your place: ${origin.label}`, title: `Your place: ${origin.label}` });
    return new window.maplibregl.Marker({ element }).setLngLat([origin.lon, origin.lat]).addTo(map);
}

function frame(map, positions) {
    if (positions.length === 0) return;
    if (positions.length === 1) {
        map.jumpTo({ center: positions[0], zoom: 11 });
        return;
    }
    const bounds = new window.maplibregl.LngLatBounds(positions[0], positions[0]);
    for (const position of positions) bounds.extend(position);
    map.fitBounds(bounds, { padding: 40, maxZoom: TOWN_ZOOM, animate: false });
}

// Archive metadata may hold markup (links); the page shows its words only.
function plainText(markup, fallback) {
    const text = new DOMParser().parseFromString(String(markup ?? ""), "text/html").body.textContent;
    return text.replace(/\s+/g, " ").trim() || fallback;
}

// Where a result record goes on the map, or null when it has none to draw. Records are drawn when
// they were measured from the person's place, or when `placed` says the lookup was limited to a
// named place (matched by town and state): then they all lie around it.
export function resultPosition(record, { placed = false } = {}) {
    const lat = Number.parseFloat(record.lat);
    const lon = Number.parseFloat(record.lon);
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
    if (record.distance_km === undefined && !placed) return null;
    return { lat, lon, estimated: isEstimatedPosition(record) };
}
