// Makes the README's picture of the page, docs/web-page.png: the bundled
// sample and a copy of it cut short opened in headless Chromium.
//
//   node screenshot.mjs        (from web/tests, after npm ci)
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { buildAll, launchBrowser, openFiles, sampleImage, serve, siteDir, sourceDir } from './support.mjs';

buildAll();
const scratch = mkdtempSync(join(tmpdir(), 'sectortools-screenshot-'));
const cut = join(scratch, 'sample-cut.td0');
const sample = readFileSync(sampleImage);
writeFileSync(cut, sample.subarray(0, Math.floor(sample.length * 0.6)));
const server = await serve(siteDir);
const chromium = await launchBrowser();
try {
    const page = await chromium.browser.newPage();
    await page.setViewport({ width: 1200, height: 1000 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    await page.goto(server.url);
    await openFiles(page, [sampleImage, cut]);
    await page.screenshot({ path: join(sourceDir, 'docs/web-page.png'), fullPage: true });
} finally {
    await chromium.close();
    await server.close();
    rmSync(scratch, { recursive: true, force: true });
}
