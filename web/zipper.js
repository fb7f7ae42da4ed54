// Makes the zip of "download all" off the page's own thread: the files as
// they are (stored, not compressed, as disk images mostly are), with
// fflate (zip.js, bundled from npm by the web build).
'use strict';

importScripts('zip.js');

self.onmessage = async (event) => {
    try {
        const entries = {};
        for (const file of event.data.files)
            entries[file.name] = [new Uint8Array(await file.blob.arrayBuffer()), { level: 0 }];
        const zip = fflate.zipSync(entries);
        self.postMessage({ zip }, [zip.buffer]);
    } catch (error) {
        self.postMessage({ failure: String(error && error.message ? error.message : error) });
    }
};
