// Makes the README's picture of the page, docs/web-page.png: the test
// builder's disk with one sector of each irregularity, opened in headless
// Chromium.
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
    const page = await chromium.browser.newPage();
    await page.setViewport({ width: 1100, height: 900 });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    await page.goto(server.url);
    await openFiles(page, [image]);
    await page.screenshot({ path: join(sourceDir, 'docs/web-page.png'), fullPage: true });
} finally {
    await chromium.close();
    await server.close();
    rmSync(scratch, { recursive: true, force: true });
}
