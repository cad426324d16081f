// The map under the results. Street tiles come from the engine's /tiles routes when a basemap is
// installed; country outlines (Natural Earth, shipped with the page) are always underneath, so
// the map still works with no basemap and outside the basemap's area. Nothing is fetched from
// anywhere but this computer.
import { getJson, tokenHeaders } from "./api.js";
import { el, fill, scrollMotion } from "./dom.js";
import { isEstimatedPosition } from "./format.js";

const WORKER_URL = "/static/vendor/maplibre-gl-csp-worker.js";
const COUNTRIES_URL = "/static/vendor/countries-110m.json";
const OUTLINE_ATTRIBUTION = "Country outlines: Natural Earth (public domain).";
const WORLD_VIEW = { center: [-96, 38], zoom: 2.6 };
const RESULT_MAX_ZOOM = 13;

const COLORS = {
    water: "#0d2233",
    land: "#1f2d36",
    border: "#5d7584",
    earth: "#24343e",
    park: "#1f3d2f",
    building: "#34444f",
    highway: "#e0b04a",
    majorRoad: "#c4cdd3",
    minorRoad: "#7f8d96",
};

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
        frame(map, markers.map((marker) => marker.getLngLat()));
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
    const [countries, basemap] = await Promise.all([loadCountries(topojson), loadBasemapInfo()]);
    const map = await createWhenLoaded(library, container, countries, basemap);
    container.dataset.basemap = basemap ? "streets" : "outlines";
    const credits = basemap
        ? [`Street map: ${basemap.name}. ${plainText(basemap.attribution)}.`, OUTLINE_ATTRIBUTION]
        : [OUTLINE_ATTRIBUTION, "No street map is installed on this computer."];
    fill(attribution, credits.join(" "));
    return map;
}

async function loadCountries(topojson) {
    const response = await fetch(COUNTRIES_URL);
    if (!response.ok) throw new Error("The built-in country map is missing (run scripts/setup.sh).");
    const world = await response.json();
    return topojson.feature(world, world.objects.countries);
}

// The street basemap when the engine has one, else null (the outlines alone then).
async function loadBasemapInfo() {
    try {
        const meta = await getJson("/tiles/meta");
        return meta.available === true ? meta : null;
    } catch {
        return null;
    }
}

function createWhenLoaded(library, container, countries, basemap) {
    return new Promise((resolve, reject) => {
        let map;
        try {
            map = new library.Map({
                container,
                style: style(countries, basemap),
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
            if (basemap?.bounds) {
                const { west, south, east, north } = basemap.bounds;
                map.fitBounds([[west, south], [east, north]], { animate: false, padding: 20 });
            }
            resolve(map);
        });
    });
}

function style(countries, basemap) {
    const sources = { countries: { type: "geojson", data: countries } };
    const layers = [
        { id: "water-background", type: "background", paint: { "background-color": COLORS.water } },
        { id: "countries-fill", type: "fill", source: "countries", paint: { "fill-color": COLORS.land } },
        { id: "countries-line", type: "line", source: "countries",
            paint: { "line-color": COLORS.border, "line-width": 1 } },
    ];
    if (basemap) {
        sources.streets = {
            type: "vector",
            tiles: [`${location.origin}/tiles/{z}/{x}/{y}.mvt`],
            minzoom: basemap.minzoom ?? 0,
            maxzoom: basemap.maxzoom ?? 14,
            ...(basemap.bounds ? { bounds: [basemap.bounds.west, basemap.bounds.south,
                basemap.bounds.east, basemap.bounds.north] } : {}),
        };
        layers.push(...streetLayers());
    }
    return { version: 8, sources, layers };
}

// Layers for the OpenStreetMap-derived vector tiles of the basemap archive.
function streetLayers() {
    const roadWidth = (base) => ["interpolate", ["exponential", 1.6], ["zoom"], 8, base, 16, base * 10];
    const road = (id, kinds, color, width) => ({
        id, type: "line", source: "streets", "source-layer": "roads",
        ...(kinds ? { filter: ["in", ["get", "kind"], ["literal", kinds]] } : {}),
        layout: { "line-cap": "round", "line-join": "round" },
        paint: { "line-color": color, "line-width": roadWidth(width) },
    });
    return [
        { id: "earth", type: "fill", source: "streets", "source-layer": "earth",
            paint: { "fill-color": COLORS.earth } },
        { id: "parks", type: "fill", source: "streets", "source-layer": "landuse",
            filter: ["in", ["get", "kind"], ["literal", ["park", "forest", "wood", "grass", "nature_reserve"]]],
            paint: { "fill-color": COLORS.park } },
        { id: "natural", type: "fill", source: "streets", "source-layer": "natural",
            paint: { "fill-color": COLORS.park, "fill-opacity": 0.6 } },
        { id: "water", type: "fill", source: "streets", "source-layer": "water",
            paint: { "fill-color": COLORS.water } },
        { id: "buildings", type: "fill", source: "streets", "source-layer": "buildings", minzoom: 13,
            paint: { "fill-color": COLORS.building } },
        road("roads", null, COLORS.minorRoad, 0.5),
        road("roads-major", ["major_road", "medium_road"], COLORS.majorRoad, 0.8),
        road("roads-highway", ["highway"], COLORS.highway, 1),
        { id: "boundaries", type: "line", source: "streets", "source-layer": "boundaries",
            paint: { "line-color": COLORS.border, "line-dasharray": [3, 2] } },
    ];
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
    map.fitBounds(bounds, { padding: 40, maxZoom: RESULT_MAX_ZOOM, animate: false });
}

// Archive metadata may hold markup (links); the page shows its words only.
function plainText(markup) {
    const text = new DOMParser().parseFromString(String(markup ?? ""), "text/html").body.textContent;
    return text.replace(/\s+/g, " ").trim() || "© OpenStreetMap";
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
