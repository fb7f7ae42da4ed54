// The page's worker: reads one file at a time with the library compiled to
// WebAssembly (teledisk.js, teledisk.wasm), so that a large disk never
// blocks the page. It keeps each file's disk model until the page closes
// its card, to find and merge dumps of one disk among them.
'use strict';

importScripts('teledisk.js');

const OUTPUTS = { raw: 0, imd: 1, svg: 2, hfe: 3, report: 4, d88: 6, edsk: 7 };
const TYPES = { svg: 'image/svg+xml', report: 'application/jsonl' };
const module = createTeledisk();
// The page starts the worker when it loads, so the module is compiled
// before the first file comes.
module.then(() => self.postMessage({ ready: true }),
            (error) => self.postMessage({ broken: String(error && error.message ? error.message : error) }));

// The library's largest image: files of 2 GiB and more do not load.
const MAX_IMAGE_SIZE = 2 ** 31 - 1;

function copyOutput(M, session, kind) {
    const size = M._tdw_output_size(session, kind);
    const ptr = M._tdw_output(session, kind);
    if (ptr === 0) return null;
    return M.HEAPU8.slice(ptr, ptr + size).buffer;
}

function unescapeXml(text) {
    return text.replace(/&(lt|gt|amp|quot|apos);/g,
                        (_, name) => ({ lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" })[name]);
}

// The arcs of the library's picture, for finding the sector under the
// pointer: per arc the centre of its disk, its radius and its angles
// (radians clockwise from the top), and its title.
function arcsOf(svgBytes) {
    const svg = new TextDecoder().decode(svgBytes);
    const size = /<svg [^>]*width="([\d.]+)" height="([\d.]+)"/.exec(svg);
    const width = /<g fill="none" stroke-width="([\d.]+)">/.exec(svg);
    if (!size || !width) return null;
    const centres = [];
    for (const m of svg.matchAll(/<circle cx="([\d.]+)" cy="([\d.]+)"/g)) centres.push([Number(m[1]), Number(m[2])]);
    const geometry = [];
    const titles = [];
    const arc = /<path class="[a-z-]+" d="M(-?[\d.]+) (-?[\d.]+)A([\d.]+) [\d.]+ 0 [01] 1 (-?[\d.]+) (-?[\d.]+)"><title>([^<]*)<\/title>/g;
    for (const m of svg.matchAll(arc)) {
        const [x1, y1, r, x2, y2] = m.slice(1, 6).map(Number);
        let best = null;
        for (const [cx, cy] of centres) {
            const off = Math.abs(Math.hypot(x1 - cx, y1 - cy) - r);
            if (!best || off < best.off) best = { cx, cy, off };
        }
        if (!best) continue;
        const angle = (x, y) => {
            const a = Math.atan2(x - best.cx, best.cy - y);
            return a < 0 ? a + 2 * Math.PI : a;
        };
        const from = angle(x1, y1);
        let to = angle(x2, y2);
        if (to <= from) to += 2 * Math.PI;
        geometry.push(best.cx, best.cy, r, from, to);
        titles.push(unescapeXml(m[6]));
    }
    return {
        width: Number(size[1]), height: Number(size[2]), halfWidth: Number(width[1]) / 2,
        geometry: new Float64Array(geometry), count: titles.length, titles: titles.join('\n'),
    };
}

const MAX_CANVAS_SIDE = 8192;
const MAX_CANVAS_PIXELS = 8192 * 4096;

// The picture's disks drawn as an image, here in the worker, so that the
// page has one bitmap to show however many sectors the disk has: the rings,
// the arcs in their state's colour, the sector numbers, the heads' names
// and the cylinder scale of the library's SVG. Its header (name, comment,
// counts and legend) the page shows as text; the image starts below it,
// at `top` of the SVG. Null where the browser has no OffscreenCanvas.
function drawPicture(svgBytes) {
    if (typeof OffscreenCanvas === 'undefined' || typeof Path2D === 'undefined') return null;
    const svg = new TextDecoder().decode(svgBytes);
    const root = /<svg [^>]*width="([\d.]+)" height="([\d.]+)"[^>]*font-size="([\d.]+)"/.exec(svg);
    if (!root) return null;
    const [width, height, font] = root.slice(1, 4).map(Number);
    const colours = {};
    for (const m of svg.matchAll(/\.([a-z-]+)\{stroke:(#[0-9a-f]{6})\}/g)) colours[m[1]] = m[2];
    const rings = [...svg.matchAll(/<circle cx="([\d.]+)" cy="([\d.]+)" r="([\d.]+)" fill="none" stroke="(#[0-9a-f]{6})" stroke-width="([\d.]+)"\/>/g)]
        .map((m) => ({ cx: Number(m[1]), cy: Number(m[2]), r: Number(m[3]), colour: m[4], width: Number(m[5]) }));
    if (rings.length === 0) return null;
    const top = Math.max(0, Math.floor(Math.min(...rings.map((ring) => ring.cy - ring.r - ring.width / 2)) - font / 2));
    // A picture larger than a canvas may be (a file of garbage with a huge
    // geometry) is drawn smaller.
    const scale = Math.min(1, MAX_CANVAS_SIDE / width, MAX_CANVAS_SIDE / (height - top),
                           Math.sqrt(MAX_CANVAS_PIXELS / (width * (height - top))));
    const canvas = new OffscreenCanvas(Math.max(1, Math.ceil(width * scale)),
                                       Math.max(1, Math.ceil((height - top) * scale)));
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.scale(scale, scale);
    ctx.translate(0, -top);
    for (const ring of rings) {
        ctx.beginPath();
        ctx.arc(ring.cx, ring.cy, ring.r, 0, 2 * Math.PI);
        ctx.strokeStyle = ring.colour;
        ctx.lineWidth = ring.width;
        ctx.stroke();
    }
    const arcs = /<g fill="none" stroke-width="([\d.]+)">([\s\S]*?)<\/g>/.exec(svg);
    if (arcs) {
        ctx.lineWidth = Number(arcs[1]);
        const paths = {};
        for (const m of arcs[2].matchAll(/<path class="([a-z-]+)" d="([^"]*)">/g)) {
            if (!paths[m[1]]) paths[m[1]] = new Path2D();
            paths[m[1]].addPath(new Path2D(m[2]));
        }
        for (const [name, path] of Object.entries(paths)) {
            ctx.strokeStyle = colours[name] || '#000000';
            ctx.stroke(path);
        }
    }
    for (const m of svg.matchAll(/<path class="scale" fill="none" stroke="(#[0-9a-f]{6})" stroke-width="([\d.]+)" d="([^"]*)"\/>/g)) {
        ctx.strokeStyle = m[1];
        ctx.lineWidth = Number(m[2]);
        ctx.stroke(new Path2D(m[3]));
    }
    ctx.textBaseline = 'alphabetic';
    const text = (m, size, fill, anchor) => {
        ctx.font = `${size}px sans-serif`;
        ctx.fillStyle = fill;
        ctx.textAlign = anchor === 'middle' ? 'center' : 'left';
        ctx.fillText(unescapeXml(m.text), m.x, m.y);
    };
    const texts = (source) => [...source.matchAll(/<text ((?:[a-z-]+="[^"]*" ?)*)>([^<]*)<\/text>/g)].map((m) => {
        const attributes = Object.fromEntries([...m[1].matchAll(/([a-z-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]]));
        return { ...attributes, x: Number(attributes.x), y: Number(attributes.y), text: m[2] };
    });
    const labels = /<g font-size="([\d.]+)" text-anchor="middle" fill="(#[0-9a-f]{6})">([\s\S]*?)<\/g>/.exec(svg);
    const rest = labels ? svg.replace(labels[0], '') : svg;
    for (const t of texts(rest)) if (t.y > top) text(t, font, t.fill || '#202020', t['text-anchor']);
    if (labels) for (const t of texts(labels[3])) text(t, Number(labels[1]), t.fill || labels[2], 'middle');
    return { bitmap: canvas.transferToImageBitmap(), top, width, height: height - top };
}

// The sessions kept for merging, by the id of the file's card.
const kept = new Map();

// The kept sessions of `ids` as bytes of a pointer array for ccall.
function sessionArray(ids) {
    return new Uint8Array(new Uint32Array(ids.map((id) => kept.get(id))).buffer);
}

// The outputs of `session`, as blobs, which reach the page without a copy there.
function takeOutputs(M, session, result) {
    for (const [name, kind] of Object.entries(OUTPUTS)) {
        const bytes = copyOutput(M, session, kind);
        const type = TYPES[name] || 'application/octet-stream';
        result.outputs[name] = bytes && name !== 'svg' ? new Blob([bytes], { type }) : bytes;
    }
}

async function readFile(M, file, id) {
    const started = performance.now();
    if (file.size > MAX_IMAGE_SIZE)
        return { report: { name: file.name, size: file.size, too_large: true } };
    const bytes = new Uint8Array(await file.arrayBuffer());
    const session = M.ccall('tdw_open', 'number', ['string', 'number'], [file.name, bytes.length]);
    if (session === 0)
        return { report: { name: file.name, size: file.size, error: 'error: out of memory', out_of_memory: true } };
    let keep = false;
    try {
        M.HEAPU8.set(bytes, M._tdw_input(session));
        // The time an ImageDisk file without a comment carries, as sectorexport
        // takes it from the file.
        M._tdw_read(session, Math.floor(file.lastModified / 1000));
        const report = JSON.parse(M.UTF8ToString(M._tdw_report(session)));
        const result = { report, outputs: {} };
        takeOutputs(M, session, result);
        if (result.outputs.svg) {
            result.arcs = arcsOf(result.outputs.svg);
            try {
                result.image = drawPicture(result.outputs.svg);
            } catch {
                // The page shows the SVG itself instead.
                result.image = null;
            }
        }
        // The disk's files, each as sectorfiles extracts it (a directory: null).
        result.files = [];
        const listed = report.files ? report.files.list : [];
        for (let i = 0; i < listed.length; ++i) {
            const bytes = !listed[i].directory && M._tdw_read_file(session, i) === 0 ? copyOutput(M, session, 5) : null;
            result.files.push(bytes ? new Blob([bytes], { type: 'application/octet-stream' }) : null);
        }
        if (result.outputs.svg) result.outputs.svg = new Blob([result.outputs.svg], { type: TYPES.svg });
        result.milliseconds = performance.now() - started;
        // The disk stays for merging; the rest of the session goes.
        keep = M._tdw_keep(session) === 1;
        if (keep) kept.set(id, session);
        result.kept = keep;
        return result;
    } finally {
        if (!keep) M._tdw_close(session);
    }
}

// The groups of dumps of one disk among the kept files `ids` (in the
// order they were read), each [ids] with its differing sectors.
function sameDisks(M, ids) {
    const present = ids.filter((id) => kept.has(id));
    const groups = JSON.parse(M.UTF8ToString(M.ccall('tdw_same_disks', 'number', ['array', 'number'],
                                                     [sessionArray(present), present.length])));
    return groups.map((g) => ({ members: g.members.map((i) => present[i]), differing: g.differing }));
}

// The merge of the kept files `ids` (the first the reference), its
// downloads named `name` and the format's extension.
function mergeFiles(M, ids, name) {
    if (!ids.every((id) => kept.has(id))) throw new Error('a dump is no longer open');
    const session = M.ccall('tdw_merge', 'number', ['array', 'number', 'string'], [sessionArray(ids), ids.length, name]);
    if (session === 0) return { report: { name, error: 'error: out of memory', out_of_memory: true } };
    try {
        const result = { report: JSON.parse(M.UTF8ToString(M._tdw_report(session))), outputs: {} };
        takeOutputs(M, session, result);
        result.outputs.svg = null;
        return result;
    } finally {
        M._tdw_close(session);
    }
}

self.onmessage = async (event) => {
    const { id, file, release, group, merge, name } = event.data;
    try {
        const M = await module;
        if (release !== undefined) {
            // The card closed: its disk goes.
            if (kept.has(release)) M._tdw_close(kept.get(release));
            kept.delete(release);
            return;
        }
        if (group) {
            self.postMessage({ id, groups: sameDisks(M, group) });
            return;
        }
        const result = merge ? mergeFiles(M, merge, name) : await readFile(M, file, id);
        const transfer = result.image ? [result.image.bitmap] : [];
        self.postMessage({ id, result }, transfer);
    } catch (error) {
        self.postMessage({ id, failure: String(error && error.message ? error.message : error) });
    }
};
