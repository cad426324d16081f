// The built default basemap read back with libraries independent of the ones that wrote it: the
// npm `pmtiles` reader for the archive and `@mapbox/vector-tile` for every tile in it.
//
//   CALVADI_DEFAULT_BASEMAP=data/basemap/us_default.pmtiles node --test tests/tiles/default_basemap.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { PMTiles, TileType, Compression } from 'pmtiles';
import { VectorTile } from '@mapbox/vector-tile';
import Pbf from 'pbf';

import { BOUNDS, MIN_ZOOM, MAX_ZOOM, COUNTY_MIN_ZOOM, WORLD_MAX_ZOOM, LAYERS, PLACE_CAPS,
    PLACE_SPACING_PX, ATTRIBUTION } from '../../scripts/basemap/design.mjs';

const archivePath = process.env.CALVADI_DEFAULT_BASEMAP;
if (!archivePath) throw new Error('CALVADI_DEFAULT_BASEMAP must name the built archive');

const file = readFileSync(archivePath);
const archive = new PMTiles({
    getKey: () => archivePath,
    getBytes: async (offset, length) => ({
        data: file.buffer.slice(file.byteOffset + offset, file.byteOffset + offset + length),
    }),
});

const tileX = (lon, n) => Math.floor(((lon + 180) / 360) * n);
const tileY = (lat, n) => {
    const r = (lat * Math.PI) / 180;
    return Math.floor(((1 - Math.asinh(Math.tan(r)) / Math.PI) / 2) * n);
};

// Every tile of the archive: the whole world up to WORLD_MAX_ZOOM, the published bounds with a
// tile of margin deeper down. The count is checked against the header, so a tile anywhere else
// would be noticed.
async function readAllTiles(header) {
    const tiles = [];
    for (let z = header.minZoom; z <= header.maxZoom; z++) {
        const n = 2 ** z;
        const world = z <= WORLD_MAX_ZOOM;
        const x0 = world ? 0 : Math.max(tileX(header.minLon, n) - 1, 0);
        const x1 = world ? n - 1 : Math.min(tileX(header.maxLon, n) + 1, n - 1);
        const y0 = world ? 0 : Math.max(tileY(header.maxLat, n) - 1, 0);
        const y1 = world ? n - 1 : Math.min(tileY(header.minLat, n) + 1, n - 1);
        for (let x = x0; x <= x1; x++) {
            for (let y = y0; y <= y1; y++) {
                const tile = await archive.getZxy(z, x, y);
                if (tile) tiles.push({ z, x, y, layers: new VectorTile(new Pbf(new Uint8Array(tile.data))).layers });
            }
        }
    }
    return tiles;
}

const header = await archive.getHeader();
const metadata = await archive.getMetadata();
const tiles = await readAllTiles(header);

test('the header and metadata publish the designed zooms, bounds and layers', () => {
    assert.equal(header.specVersion, 3);
    assert.equal(header.tileType, TileType.Mvt);
    assert.equal(header.tileCompression, Compression.Gzip);
    assert.equal(header.minZoom, MIN_ZOOM);
    assert.equal(header.maxZoom, MAX_ZOOM);
    for (const [got, want] of [[header.minLon, BOUNDS.west], [header.minLat, BOUNDS.south],
        [header.maxLon, BOUNDS.east], [header.maxLat, BOUNDS.north]]) {
        assert.ok(Math.abs(got - want) < 1e-6, `bound ${got} is not ${want}`);
    }
    assert.equal(metadata.attribution, ATTRIBUTION);
    assert.deepEqual(metadata.vector_layers.map((layer) => layer.id), LAYERS.map((layer) => layer.id));
    assert.equal(tiles.length, header.numAddressedTiles, 'tiles outside the published area');
    assert.ok(tiles.length > 1000);
});

test('every tile decodes and holds only the expected layers with their properties', () => {
    const expected = new Set(LAYERS.map((layer) => layer.id));
    const seen = new Set();
    for (const { z, x, y, layers } of tiles) {
        const where = `${z}/${x}/${y}`;
        const names = Object.keys(layers);
        assert.ok(names.length > 0, `${where} is empty`);
        for (const name of names) {
            assert.ok(expected.has(name), `${where} has layer ${name}`);
            seen.add(name);
            const layer = layers[name];
            assert.equal(layer.extent, 4096);
            for (let i = 0; i < layer.length; i++) {
                const feature = layer.feature(i);
                const props = feature.properties;
                assert.equal(typeof props.name, 'string', `${where} ${name}`);
                assert.ok(props.name.length > 0);
                if (name === 'places') {
                    assert.equal(feature.type, 1, `${where}: places are points`);
                    assert.match(props.state, /^[A-Z]{2}$/);
                    assert.ok(Number.isInteger(props.rank) && props.rank >= 1);
                    if ('population' in props) assert.ok(Number.isInteger(props.population) && props.population > 0);
                } else {
                    assert.equal(feature.type, 3, `${where}: ${name} are polygons`);
                    feature.loadGeometry();
                }
                if (name === 'states') assert.match(props.id, /^\d{2}$/);
                if (name === 'counties') assert.match(props.id, /^\d{5}$/);
            }
        }
        if (z < COUNTY_MIN_ZOOM) assert.ok(!('counties' in layers), `${where} has counties`);
        if (z < 2) assert.ok(!('places' in layers), `${where} has places`);
    }
    assert.deepEqual([...seen].sort(), [...expected].sort());
});

// The places of one zoom, each once (a place near a tile edge is also in its neighbour's buffer),
// in world pixels of 512-pixel tiles.
function placesAt(zoom) {
    const places = new Map();
    for (const { z, x, y, layers } of tiles) {
        if (z !== zoom || !layers.places) continue;
        const layer = layers.places;
        for (let i = 0; i < layer.length; i++) {
            const feature = layer.feature(i);
            const [[point]] = feature.loadGeometry();
            if (point.x < 0 || point.y < 0 || point.x >= layer.extent || point.y >= layer.extent) continue;
            places.set(feature.properties.rank, {
                ...feature.properties,
                px: (x + point.x / layer.extent) * 512,
                py: (y + point.y / layer.extent) * 512,
            });
        }
    }
    return [...places.values()];
}

test('each zoom shows at most its cap of places, the best ranked, never crowded', () => {
    for (let z = MIN_ZOOM; z <= MAX_ZOOM; z++) {
        const places = placesAt(z);
        assert.equal(places.length, metadata.place_counts[z], `zoom ${z}`);
        assert.ok(places.length <= PLACE_CAPS[z], `zoom ${z}: ${places.length} places`);
        for (const place of places) assert.ok(place.rank <= PLACE_CAPS[z], `zoom ${z}: rank ${place.rank}`);
        if (PLACE_CAPS[z] > 0) assert.ok(places.some((place) => place.rank === 1), `zoom ${z} lacks rank 1`);
        // Within a place's spacing the next place is at least one spacing away; a tile's one-pixel
        // grid can bring two places up to a pixel closer than they were cut.
        const sorted = [...places].sort((a, b) => a.px - b.px);
        for (let i = 0; i < sorted.length; i++) {
            for (let j = i + 1; j < sorted.length && sorted[j].px - sorted[i].px < PLACE_SPACING_PX; j++) {
                const gap = Math.hypot(sorted[j].px - sorted[i].px, sorted[j].py - sorted[i].py);
                assert.ok(gap >= PLACE_SPACING_PX - 1,
                    `zoom ${z}: ${sorted[i].name} and ${sorted[j].name} ${gap.toFixed(1)} px apart`);
            }
        }
    }
    assert.ok(placesAt(MAX_ZOOM).length > 10000);
});

test('Duluth MN and Superior WI are labelled around Duluth at zooms 9 and 10', () => {
    for (const z of [9, 10]) {
        const n = 2 ** z;
        const names = placesAt(z)
            .filter((place) => Math.abs(place.px / 512 - tileX(-92.1, n)) <= 1
                && Math.abs(place.py / 512 - tileY(46.75, n)) <= 1)
            .map((place) => `${place.name} ${place.state}`);
        assert.ok(names.includes('Duluth MN'), `zoom ${z}: ${names}`);
        assert.ok(names.includes('Superior WI'), `zoom ${z}: ${names}`);
    }
    const duluth = placesAt(10).find((place) => place.name === 'Duluth' && place.state === 'MN');
    assert.ok(duluth.population > 50000, 'Duluth carries its population');
});
