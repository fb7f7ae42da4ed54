// Makes the README's pictures of the page, docs/web-page.png (a desktop's
// width) and docs/web-page-phone.png (a phone's): the test builder's disk
// with one sector of each irregularity, opened in headless Chromium.
//
//   node screenshot.mjs        (from web/tests, after npm ci)
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { irregularDisk } from './image_builder.mjs';
import { buildAll, launchBrowser, openFiles, serve, siteDir, sourceDir } from './support.mjs';

buildAll();
const scratch = mkdtempSync(join(tmpdir(), 'sectortools-screenshot-'));
const image = join(scratch, 'irregular.td0');
writeFileSync(image, irregularDisk());
const server = await serve(siteDir);
const chromium = await launchBrowser();
try {
    const shots = [
        { file: 'docs/web-page.png', width: 1280, height: 800, shown: 1500 },
        { file: 'docs/web-page-phone.png', width: 390, height: 844, shown: 1700 },
    ];
    for (const shot of shots) {
        const page = await chromium.browser.newPage();
        await page.setViewport({ width: shot.width, height: shot.height });
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
        await page.goto(server.url);
        await openFiles(page, [image]);
        // The top of the page: the card's verdict, downloads, legend and
        // picture.
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        await page.screenshot({ path: join(sourceDir, shot.file),
                                clip: { x: 0, y: 0, width: shot.width, height: Math.min(height, shot.shown) } });
        await page.close();
    }
} finally {
    await chromium.close();
    await server.close();
    rmSync(scratch, { recursive: true, force: true });
}
