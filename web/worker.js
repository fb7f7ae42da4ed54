// The page's worker: reads one file at a time with the library compiled to
// WebAssembly (teledisk.js, teledisk.wasm), so that a large disk never
// blocks the page.
'use strict';

importScripts('teledisk.js');

const OUTPUTS = { raw: 0, imd: 1, svg: 2 };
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

async function readFile(M, file) {
    const started = performance.now();
    if (file.size > MAX_IMAGE_SIZE)
        return { report: { name: file.name, size: file.size, too_large: true } };
    const bytes = new Uint8Array(await file.arrayBuffer());
    const session = M.ccall('tdw_open', 'number', ['string', 'number'], [file.name, bytes.length]);
    if (session === 0)
        return { report: { name: file.name, size: file.size, error: 'error: out of memory', out_of_memory: true } };
    try {
        M.HEAPU8.set(bytes, M._tdw_input(session));
        // The time an ImageDisk file without a comment carries, as sectorexport
        // takes it from the file.
        M._tdw_read(session, Math.floor(file.lastModified / 1000));
        const report = JSON.parse(M.UTF8ToString(M._tdw_report(session)));
        const result = { report, outputs: {} };
        for (const [name, kind] of Object.entries(OUTPUTS))
            result.outputs[name] = copyOutput(M, session, kind);
        result.milliseconds = performance.now() - started;
        return result;
    } finally {
        M._tdw_close(session);
    }
}

self.onmessage = async (event) => {
    const { id, file } = event.data;
    try {
        const M = await module;
        const result = await readFile(M, file);
        const transfer = Object.values(result.outputs || {}).filter((b) => b !== null);
        self.postMessage({ id, result }, transfer);
    } catch (error) {
        self.postMessage({ id, failure: String(error && error.message ? error.message : error) });
    }
};
