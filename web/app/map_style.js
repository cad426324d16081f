// The map's MapLibre style: country outlines shipped with the page at the bottom, then the default
// US basemap (states, counties, towns) and, when one is installed, the street basemap. Both
// archives are read through the same /tiles route, which answers with the street archive's tile
// where it has one and the default archive's elsewhere.

// Glyphs for the labels, rendered from DejaVu Sans at build time and served with the page.
const GLYPHS_URL = "/static/vendor/glyphs/{fontstack}/{range}.pbf";
const LABEL_FONT = ["DejaVuSans"];

const COLORS = {
    water: "#0d2233",
    land: "#1f2d36",
    usLand: "#2b3c47",
    border: "#5d7584",
    stateLine: "#a9bcc8",
    countyLine: "#4a5f6c",
    townDot: "#c2ced6",
    label: "#eef3f6",
    labelHalo: "#0c1218",
    earth: "#24343e",
    park: "#1f3d2f",
    building: "#34444f",
    highway: "#e0b04a",
    majorRoad: "#c4cdd3",
    minorRoad: "#7f8d96",
};

// countries: GeoJSON outlines; base: the default archive's description from /tiles/meta or null;
// streets: the street archive's, or null.
export function mapStyle({ countries, base, streets }) {
    const sources = { countries: { type: "geojson", data: countries } };
    const layers = [
        { id: "water-background", type: "background", paint: { "background-color": COLORS.water } },
        { id: "countries-fill", type: "fill", source: "countries", paint: { "fill-color": COLORS.land } },
        { id: "countries-line", type: "line", source: "countries",
            paint: { "line-color": COLORS.border, "line-width": 1 } },
    ];
    if (base) {
        sources.base = vectorSource(base);
        layers.push(...areaLayers());
    }
    if (streets) {
        sources.streets = vectorSource(streets);
        layers.push(...streetLayers());
    }
    // Town names go over the streets too; the result markers are page elements above the map.
    if (base) layers.push(...townLayers());
    return { version: 8, ...(base ? { glyphs: `${location.origin}${GLYPHS_URL}` } : {}), sources, layers };
}

function vectorSource(archive) {
    const { bounds } = archive;
    return {
        type: "vector",
        tiles: [`${location.origin}/tiles/{z}/{x}/{y}.mvt`],
        minzoom: archive.minzoom ?? 0,
        maxzoom: archive.maxzoom ?? 14,
        ...(bounds ? { bounds: [bounds.west, bounds.south, bounds.east, bounds.north] } : {}),
    };
}

// Land, then county lines under the stronger state lines.
function areaLayers() {
    return [
        { id: "base-countries", type: "fill", source: "base", "source-layer": "countries",
            paint: { "fill-color": COLORS.land } },
        { id: "base-states", type: "fill", source: "base", "source-layer": "states",
            paint: { "fill-color": COLORS.usLand } },
        { id: "base-county-lines", type: "line", source: "base", "source-layer": "counties",
            layout: { "line-join": "round" },
            paint: {
                "line-color": COLORS.countyLine,
                "line-width": ["interpolate", ["linear"], ["zoom"], 5, 0.5, 10, 1.2],
            } },
        { id: "base-country-lines", type: "line", source: "base", "source-layer": "countries",
            paint: { "line-color": COLORS.border, "line-width": 1 } },
        { id: "base-state-lines", type: "line", source: "base", "source-layer": "states",
            layout: { "line-join": "round" },
            paint: {
                "line-color": COLORS.stateLine,
                "line-width": ["interpolate", ["linear"], ["zoom"], 3, 0.8, 10, 2.4],
            } },
    ];
}

// Town dots and names. Rank 1 is the most important place: it is placed first, drawn larger, and
// keeps its label when names would collide.
function townLayers() {
    // Places from a street archive's tiles carry no rank: they come last.
    const rank = ["coalesce", ["get", "rank"], 100000];
    const byRank = (large, small) => ["interpolate", ["linear"], rank, 1, large, 1000, small];
    return [
        { id: "base-town-dots", type: "circle", source: "base", "source-layer": "places",
            layout: { "circle-sort-key": rank },
            paint: {
                "circle-color": COLORS.townDot,
                "circle-radius": 2.5,
                "circle-stroke-color": COLORS.labelHalo,
                "circle-stroke-width": 1,
            } },
        { id: "base-town-labels", type: "symbol", source: "base", "source-layer": "places",
            layout: {
                "text-field": ["get", "name"],
                "text-font": LABEL_FONT,
                "text-size": ["interpolate", ["linear"], ["zoom"], 4, byRank(15, 12), 10, byRank(19, 14)],
                "symbol-sort-key": rank,
                "text-variable-anchor": ["top", "bottom", "left", "right"],
                // Clear of a result marker standing on the town's point.
                "text-radial-offset": 0.9,
                "text-max-width": 8,
            },
            paint: {
                "text-color": COLORS.label,
                "text-halo-color": COLORS.labelHalo,
                "text-halo-width": 2,
            } },
    ];
}

// Layers for the OpenStreetMap-derived vector tiles of a street archive.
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
