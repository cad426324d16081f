// What the default basemap holds: shared by the tile cutter and the archive check, so both read
// one definition of the published zooms, bounds, layers and place thinning.

export const MIN_ZOOM = 0;
export const MAX_ZOOM = 10;

// The 50 states, DC and Puerto Rico (their outlines' extent, rounded outwards to 0.1 degree).
// The Aleutians west of the antimeridian stay outside: bounds cannot wrap.
export const BOUNDS = { west: -179.2, south: 17.9, east: -65.2, north: 71.4 };
export const CENTER = { lon: -98.6, lat: 39.8, zoom: 3 };

// Up to this zoom the whole world is cut, so a zoomed-out map shows every country's outline;
// deeper tiles are cut only inside BOUNDS.
export const WORLD_MAX_ZOOM = 4;

export const COUNTY_MIN_ZOOM = 5;

export const TILE_EXTENT = 4096;
export const TILE_BUFFER = 64;

export const ATTRIBUTION = 'U.S. Census Bureau, Natural Earth';

export const LAYERS = [
    { id: 'countries', minzoom: MIN_ZOOM, fields: { name: 'String' } },
    { id: 'states', minzoom: MIN_ZOOM, fields: { name: 'String', id: 'String' } },
    { id: 'counties', minzoom: COUNTY_MIN_ZOOM, fields: { name: 'String', id: 'String' } },
    {
        id: 'places', minzoom: 2,
        fields: { name: 'String', state: 'String', rank: 'Number', population: 'Number' },
    },
];

// Places shown per zoom: at most the top PLACE_CAPS[z] by rank (1 = largest population), and of
// those only places at least PLACE_SPACING_PX apart at that zoom on 512-pixel tiles.
export const PLACE_CAPS = [0, 0, 10, 30, 80, 200, 500, 1200, 3000, 8000, 30000];
export const PLACE_SPACING_PX = 64;
