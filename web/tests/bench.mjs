// Times the page in headless Chromium, measured inside the page: when its
// reader (the worker with the compiled module) is ready after the page
// starts loading, and opening an image, from the file input's change event
// to the card showing its result and picture: "first" is the first file
// once the reader is ready, "second" another one after it. Also the longest
// task the page's main thread ran while a file opened, as the browser
// reports tasks over 50 ms (0: none that long). Medians over the page
// loads. Reports; asserts nothing.
//
//   node bench.mjs [ROUNDS]        (from web/tests, after npm ci)
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { extraDensityDisk } from './image_builder.mjs';
import { buildAll, launchBrowser, openFiles, sampleImage, serve, siteDir } from './support.mjs';

const rounds = Number(process.argv[2] ?? 15);

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

// Opens `path` in `page` and returns the time to its result and the
// longest main-thread task in between, in ms.
async function timeOpen(page, path) {
    await page.evaluate(() => {
        window.benchLongest = 0;
        window.benchObserver?.disconnect();
        window.benchObserver = new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) window.benchLongest = Math.max(window.benchLongest, entry.duration);
        });
        window.benchObserver.observe({ type: 'longtask' });
        const input = document.getElementById('files');
        input.addEventListener('change', () => { window.benchStart = performance.now(); },
                               { capture: true, once: true });
        const cards = document.getElementById('results');
        // The new card comes on top.
        const previous = cards.firstElementChild;
        window.benchDone = new Promise((resolve) => {
            const observer = new MutationObserver(() => {
                const card = cards.firstElementChild;
                if (card && card !== previous && ['done', 'error'].includes(card.dataset.state) && card.dataset.picture !== 'pending') {
                    observer.disconnect();
                    resolve(performance.now() - window.benchStart);
                }
            });
            observer.observe(cards, { subtree: true, attributes: true, childList: true });
        });
    });
    await openFiles(page, [path]);
    const ms = await page.evaluate(() => window.benchDone);
    const longest = await page.evaluate(() => window.benchLongest);
    return { ms, longest };
}

buildAll();
const scratch = mkdtempSync(join(tmpdir(), 'sectortools-bench-'));
const bigDisk = join(scratch, 'extra-density.td0');
writeFileSync(bigDisk, extraDensityDisk());
const server = await serve(siteDir);
const chromium = await launchBrowser();
try {
    const rows = [];
    for (const [label, path] of [['sample.td0 (360 KB disk, 12 KB file)', sampleImage],
                                 ['extra-density.td0 (2.88 MB disk, 2.9 MB file)', bigDisk]]) {
        const ready = [];
        const cold = [];
        const warm = [];
        const coldLongest = [];
        const warmLongest = [];
        for (let round = 0; round < rounds; ++round) {
            const page = await chromium.browser.newPage();
            await page.goto(server.url);
            ready.push(await page.evaluate(() => new Promise((resolve) => {
                const check = () => document.body.dataset.reader === 'ready' && resolve(performance.now());
                new MutationObserver(check).observe(document.body, { attributes: true });
                check();
            })));
            const first = await timeOpen(page, path);
            const second = await timeOpen(page, path);
            cold.push(first.ms);
            warm.push(second.ms);
            coldLongest.push(first.longest);
            warmLongest.push(second.longest);
            await page.close();
        }
        rows.push(`| ${label} | ${median(ready).toFixed(1)} | ${median(cold).toFixed(1)} | ${median(warm).toFixed(1)} | ` +
                  `${median(coldLongest).toFixed(0)} | ${median(warmLongest).toFixed(0)} |`);
    }
    console.log(`Opening an image in the page, headless Chromium, median of ${rounds} page loads\n`);
    console.log('| image | reader ready ms | first file ms | second file ms | longest task, first ms | longest task, second ms |');
    console.log('|---|---:|---:|---:|---:|---:|');
    for (const row of rows) console.log(row);
} finally {
    await chromium.close();
    await server.close();
    rmSync(scratch, { recursive: true, force: true });
}
