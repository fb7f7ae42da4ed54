// The page as a person uses it, in headless Chromium: files go in through
// the file input, and what the page shows and lets download is compared
// with what the native programs print and write for the same files.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, truncateSync,
         utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { unzipSync } from 'fflate';

import { buildImage, crc16, extraDensityDisk, irregularDisk, noise } from './image_builder.mjs';
import { buildAll, launchBrowser, openFiles, readCards, readMergedCards, releaseDir, sampleImage, serve,
         sharedImagesDir, siteDir } from './support.mjs';

// The whole page, uncompressed: 369 KB before it read file systems (FAT,
// CP/M, LIF and their file lists, about 90 KB of WebAssembly); 474 KB
// before it merged dumps of one disk (the merge, its account and report,
// the grouping of dumps: 67 KB, 59 of them WebAssembly).
const PAGE_LIMIT = 548 * 1024;

let server;
let chromium;
let scratch;

before(async () => {
    buildAll();
    scratch = mkdtempSync(join(tmpdir(), 'sectortools-page-'));
    server = await serve(siteDir);
    chromium = await launchBrowser();
});

after(async () => {
    await chromium?.close();
    await server?.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// Runs a native program in the folder of the files it is given, on their
// bare names, so that its lines name each file as the page does.
function native(program, ...args) {
    const folder = args.find((a) => a.startsWith('/'))?.replace(/\/[^/]*$/, '') ?? scratch;
    const relative = args.map((a) => (a.startsWith(`${folder}/`) ? a.slice(folder.length + 1) : a));
    const run = spawnSync(join(releaseDir, program), relative, { cwd: folder, encoding: 'buffer' });
    return { status: run.status, stdout: run.stdout.toString('latin1'), stderr: run.stderr.toString('latin1') };
}

function lines(text) {
    return text === '' ? [] : text.replace(/\n$/, '').split('\n');
}

// A copy of `source` in the scratch folder under `name`, with the same
// modification time (an IMD file without a comment carries it).
function scratchCopy(source, name = basename(source)) {
    const copy = join(scratch, name);
    copyFileSync(source, copy);
    const { atime, mtime } = statSync(source);
    utimesSync(copy, atime, mtime);
    return copy;
}

function scratchFile(name, bytes) {
    const path = join(scratch, name);
    writeFileSync(path, bytes);
    // A whole second, as the file's time reaches the page in milliseconds.
    utimesSync(path, 1700000000, 1700000000);
    return path;
}

// The normal image the line-printing programs read: an advanced image
// goes through sectorunpack first, as a person would do.
function normalImage(path) {
    const head = readFileSync(path).subarray(0, 2).toString('latin1');
    if (head !== 'td') return path;
    const folder = join(scratch, 'unpacked');
    mkdirSync(folder, { recursive: true });
    const unpacked = join(folder, basename(path));
    spawnSync(join(releaseDir, 'sectorunpack'), [path, unpacked]);
    return unpacked;
}

// What the programs say of `path`: the lines of sectorlint and
// sectorverify (their error lines included), and sectorexport's files and
// warning lines (--salvage for a damaged image, as the page offers what
// was read).
const EXTENSIONS = { raw: 'ima', imd: 'imd', hfe: 'hfe', d88: 'd88', edsk: 'dsk' };

function expectedFor(path, { salvage = false, kinds = ['raw', 'imd', 'hfe', 'd88', 'edsk'] } = {}) {
    const normal = normalImage(path);
    const list = lines(native('sectorlist', normal).stdout);
    const expected = {
        // The image header and the date as sectorlist prints them.
        header: list.slice(0, 7),
        date: list.find((line) => line.startsWith('Date: ')) ?? null,
        lint: lines(native('sectorlint', normal).stdout),
        // Its findings, without the line that names the form read, then its
        // error line (on standard error).
        verify: [
            ...lines(native('sectorverify', normal).stdout).filter((line) => !line.startsWith('Form: ')),
            ...lines(native('sectorverify', normal).stderr),
        ],
        exports: {},
    };
    for (const kind of kinds) {
        const extension = EXTENSIONS[kind];
        const target = join(scratch, `expected-${basename(path)}.${extension}`);
        rmSync(target, { force: true });
        const run = native('sectorexport', ...(salvage ? ['--salvage'] : []), path, target);
        const printed = lines(run.stderr);
        const failed = run.status !== 0;
        expected.exports[kind] = {
            status: run.status,
            // The warnings, then (after a failure) the error line, all on standard error.
            error: failed ? printed.at(-1) : null,
            warnings: failed ? printed.slice(0, -1) : printed,
            bytes: existsSync(target) ? readFileSync(target) : null,
        };
    }
    return expected;
}

async function newPage() {
    const page = await chromium.browser.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    // Refused requests and policy violations are reported on the console.
    page.on('console', (message) => message.type() === 'error' && problems.push(message.text()));
    page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
    page.on('request', (request) => {
        if (!request.url().startsWith(server.url) && !request.url().startsWith('blob:'))
            problems.push(`request to another host: ${request.url()}`);
    });
    await page.goto(server.url);
    return { page, problems };
}

// Clicks a card's download button and returns the file Chromium saved.
// Chromium lets one page start ten downloads; an eleventh waits for a
// person to allow it, so a test downloads at most ten files per page.
function download(page, index, kind) {
    return saved(page, async () => {
        const links = await page.$$(`.file [data-field="${kind}-link"]`);
        await links[index].click();
    });
}

function downloadAll(page) {
    return saved(page, () => page.click('#download-all'));
}

// The file Chromium saves when `click` starts a download.
async function saved(page, click) {
    const folder = mkdtempSync(join(scratch, 'download-'));
    const cdp = await chromium.browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
    const done = new Promise((resolve, reject) => {
        cdp.on('Browser.downloadProgress', (event) => {
            if (event.state === 'completed') resolve();
            if (event.state === 'canceled') reject(new Error('download canceled'));
        });
    });
    await click();
    await done;
    await cdp.detach();
    const [name] = readdirSync(folder);
    return { name, bytes: readFileSync(join(folder, name)) };
}

// A list of lines as the page shows it: the first thousand, then how many
// more there are.
function cappedLines(list) {
    return list.length <= 1000 ? list : [...list.slice(0, 1000), `… and ${list.length - 1000} more lines`];
}

function shownLines(text) {
    return text === 'None.' || text === 'Every CRC of the image file matches what it holds.' ? [] : lines(text);
}

// sectorlist's date line ("Date: Y-M-D h:m:s", the month counted from 0
// as the header stores it) as the calendar date the page shows.
function calendarDate(line) {
    const [year, month, day, hour, minute, second] = line.match(/\d+/g).map(Number);
    const two = (n) => String(n).padStart(2, '0');
    return `Date: ${year}-${two(month + 1)}-${two(day)} ${two(hour)}:${two(minute)}:${two(second)}`;
}

// The date of an IMD file's header line ("IMD 1.18: DD/MM/YYYY hh:mm:ss").
function imdDate(bytes) {
    const [, day, month, year, time] = /^IMD [\d.]+: (\d\d)\/(\d\d)\/(\d{4}) ([\d:]{8})/.exec(bytes.toString('latin1'));
    return `Date: ${year}-${month}-${day} ${time}`;
}

// Compares one card with the programs' output for `path`; `index` is the
// card's place on the page.
async function checkCard(page, card, index, path, expected) {
    // The header as sectorlist prints it, the drive type in words.
    const shownHeader = Object.entries(card.header).map(([term, value]) => `${term}: ${value}`);
    assert.equal(shownHeader.length, expected.header.length);
    for (const [i, line] of expected.header.entries()) {
        const drive = /^Drive type: \[\d\] (3\.5|5\.25|8)/.exec(line);
        if (drive) assert.ok(shownHeader[i].startsWith(`Drive type: ${drive[1]}-inch`), shownHeader[i]);
        else assert.equal(shownHeader[i], line);
    }
    // One calendar date: the stored month counted from 1, as the IMD
    // download's header has it.
    assert.equal(card.commentDate, expected.date && calendarDate(expected.date), `${card.name}: comment date`);
    if (expected.date && expected.exports.imd?.bytes)
        assert.equal(card.commentDate, imdDate(expected.exports.imd.bytes), `${card.name}: the IMD header's date`);
    assert.deepEqual(shownLines(card.lint), cappedLines(expected.lint), `${card.name}: irregularities`);
    assert.deepEqual(shownLines(card.verify), cappedLines(expected.verify), `${card.name}: CRC check`);
    assert.equal(card.verifyPassed, String(native('sectorverify', normalImage(path)).status === 0));
    for (const [kind, want] of Object.entries(expected.exports)) {
        const extension = EXTENSIONS[kind];
        const shown = card[`${kind}Warnings`];
        if (want.bytes === null) {
            assert.equal(card[kind], null, `${card.name}: no ${kind} download`);
            assert.ok(shown.includes(want.error), `${card.name}: ${kind} error line`);
            continue;
        }
        assert.deepEqual(shown === null ? [] : lines(shown), want.warnings, `${card.name}: ${kind} warnings`);
        const file = await download(page, index, kind);
        assert.equal(file.name, `${basename(path).replace(/\.td0$/i, '')}.${extension}`);
        assert.ok(file.bytes.equals(want.bytes), `${card.name}: the downloaded ${kind} file is what sectorexport writes`);
    }
}

// The card's report download against the line the native sectorexport
// writes for the same file with --report, run in the file's folder as the
// page's report says (web/shim.h): `sectorexport --salvage --report=FILE
// -o . NAME`.
async function checkReport(page, index, path) {
    const name = basename(path);
    const reportName = `report-of-${name}.jsonl`;
    rmSync(join(dirname(path), reportName), { force: true });
    native('sectorexport', '--salvage', `--report=${reportName}`, '-o', '.', path);
    const expected = readFileSync(join(dirname(path), reportName));
    assert.ok(expected.length > 0, `${name}: sectorexport wrote a report`);
    const file = await download(page, index, 'report');
    assert.equal(file.name, `${name.replace(/\.td0$/i, '')}.jsonl`);
    assert.ok(file.bytes.equals(expected),
              `${name}: the downloaded report is what sectorexport --report writes\n${file.bytes}\n${expected}`);
}

test('the built page (wasm, js, html, css) stays under 548 KB', () => {
    const files = readdirSync(siteDir);
    for (const needed of ['index.html', 'style.css', 'app.js', 'worker.js', 'zipper.js', 'zip.js', 'teledisk.js',
                          'teledisk.wasm'])
        assert.ok(files.includes(needed), needed);
    const total = files.reduce((sum, name) => sum + statSync(join(siteDir, name)).size, 0);
    assert.ok(total < PAGE_LIMIT, `${total} bytes`);
});

test("the page's policy lets nothing load from or go to another host", async () => {
    const page = await chromium.browser.newPage();
    await page.goto(server.url);
    // Another address on this machine stands for any other host: the
    // policy refuses the request before it is made. The browser reports
    // each refusal as an event in a later task: wait for both.
    const outcome = await page.evaluate(async () => {
        const violations = [];
        const reported = new Promise((resolve) => {
            document.addEventListener('securitypolicyviolation', (event) => {
                violations.push(event.violatedDirective);
                if (violations.length === 2) resolve();
            });
        });
        let fetched;
        try {
            await fetch('http://127.0.0.2:9/');
            fetched = 'answered';
        } catch {
            fetched = 'refused';
        }
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.head.append(script);
        await reported;
        return { fetched, violations, inlineRan: window.inlineRan === true };
    });
    assert.deepEqual(outcome, { fetched: 'refused', violations: ['connect-src', 'script-src-elem'], inlineRan: false });
    await page.close();
});

test('the bundled sample: header, comment, counts, checks and both downloads', async () => {
    const { page, problems } = await newPage();
    const path = scratchCopy(sampleImage);
    await openFiles(page, [path]);
    const [card] = await readCards(page);
    assert.equal(card.state, 'done');
    assert.equal(card.error, null);
    assert.equal(card.message, 'Read 80 tracks, 720 sectors, all good.');
    assert.equal(card.disk.Tracks, '80');
    assert.equal(card.disk.Sectors, '720');
    assert.equal(card.disk['Stored as'], 'normal');
    assert.equal(card.header.Version, '21');
    assert.equal(card.header.Sides, '2');
    assert.equal(card.header['Drive type'], '5.25-inch');
    assert.equal(card.commentDate, 'Date: 1997-03-05 09:00:00');
    assert.equal(card.commentText, 'sectortools sample disk\nFAT12, 360 KB, three files');
    assert.equal(card.verifyResult, '(every CRC of the image file matches what it holds)');
    assert.equal(card.picture, 'shown');
    assert.equal(card.legend.good, 'good 720');
    assert.equal(card.legend['no sector'], 'no sector');
    assert.equal(Object.keys(card.legend).length, 8);
    await checkCard(page, card, 0, path, expectedFor(path));
    await checkReport(page, 0, path);
    // The sector under the pointer: 10 degrees clockwise from the top of
    // head 0, on the outermost ring (cylinder 0). The image starts half a
    // line of text (8 px) above the rings' outer edge, about 384 px from the
    // centre at the default size, and is 1600 of the SVG's pixels wide.
    const canvas = await page.$('.file [data-field="picture"] canvas');
    await canvas.evaluate((c) => c.scrollIntoView());
    const box = await canvas.boundingBox();
    const scale = box.width / 1600;
    const radius = 380;
    await page.mouse.move(box.x + (400 + radius * Math.sin(Math.PI / 18)) * scale,
                          box.y + (8.5 + 384 - radius * Math.cos(Math.PI / 18)) * scale);
    assert.match(await page.$eval('[data-field="pointer"]', (p) => p.textContent),
                 /^0\/0\/\d+, 512 bytes, flags 0x00, MFM, stored .*: good$/);
    assert.deepEqual(problems, []);
    await page.close();
});

describe('the shared real images', { skip: !existsSync(sharedImagesDir) && process.env.CI !== 'true' }, () => {
    test('every image, five to a page, each as the programs read it', async () => {
        assert.ok(existsSync(sharedImagesDir), `${sharedImagesDir} is missing`);
        const paths = readdirSync(sharedImagesDir).filter((n) => n.endsWith('.td0')).sort()
            .map((n) => scratchCopy(join(sharedImagesDir, n)));
        assert.ok(paths.length >= 5);
        // Ten downloads a page: two a file, so five files a page, once with
        // the HFE files and the reports, once with the raw and IMD files,
        // once with the D88 and EDSK files.
        const groups = [];
        for (let first = 0; first < paths.length; first += 5) groups.push(paths.slice(first, first + 5));
        const cards = [];
        for (const group of groups) {
            const hfePage = await newPage();
            await openFiles(hfePage.page, group);
            const hfeCards = await readCards(hfePage.page);
            for (const [index, path] of group.entries()) {
                await checkCard(hfePage.page, hfeCards[index], index, path, expectedFor(path, { kinds: ['hfe'] }));
                await checkReport(hfePage.page, index, path);
            }
            assert.deepEqual(hfePage.problems, []);
            await hfePage.page.close();
            const { page, problems } = await newPage();
            await openFiles(page, group);
            const shown = await readCards(page);
            assert.equal(shown.length, group.length);
            for (const [index, path] of group.entries()) {
                const card = shown[index];
                assert.equal(card.name, basename(path));
                assert.equal(card.state, 'done', `${card.name}: ${card.message}`);
                assert.match(card.message, /^Read \d+ tracks, \d+ sectors(, all good\.|: .*\.)$/);
                await checkCard(page, card, index, path, expectedFor(path, { kinds: ['raw', 'imd'] }));
            }
            assert.deepEqual(problems, []);
            await page.close();
            const sectorPage = await newPage();
            await openFiles(sectorPage.page, group);
            const sectorCards = await readCards(sectorPage.page);
            for (const [index, path] of group.entries())
                await checkCard(sectorPage.page, sectorCards[index], index, path,
                                expectedFor(path, { kinds: ['d88', 'edsk'] }));
            assert.deepEqual(sectorPage.problems, []);
            await sectorPage.page.close();
            cards.push(...shown);
        }
        const stored = Object.fromEntries(cards.map((c) => [c.name, c.disk['Stored as']]));
        assert.equal(stored['td105.adv.td0'], 'advanced compression (LZW)');
        assert.equal(stored['td215.adv.td0'], 'advanced compression (LZSS with Huffman coding)');
        assert.equal(stored['td215.norm.td0'], 'normal');
        const fluxfox = cards.find((c) => c.name === 'sector-test-360k.td0');
        assert.equal(fluxfox.commentText, 'sector test - 360k');
        assert.equal(fluxfox.commentDate, 'Date: 1980-01-01 00:02:02');
    });
});

test('built disks with irregularities and a 2.88 MB disk match the programs', async () => {
    const paths = [scratchFile('irregular.td0', irregularDisk()), scratchFile('extra-density.td0', extraDensityDisk())];
    const { page, problems } = await newPage();
    await openFiles(page, paths);
    const cards = await readCards(page);
    assert.equal(cards[1].message, 'Read 160 tracks, 5760 sectors, all good.');
    assert.equal(cards[1].disk['Raw geometry'], '80 cylinders, 2 heads, 36 sectors of 512 bytes');
    for (const [index, path] of paths.entries()) await checkCard(page, cards[index], index, path, expectedFor(path));
    // sectorlint reads every sector header as followed by data, so it stops
    // at the sector stored without data; the page shows that as it prints it,
    // and says why while the disk itself reads.
    assert.ok(cards[0].lint.endsWith("error: `irregular.td0' is not a valid Teledisk image"));
    assert.match(cards[0].lintNote, /^sectorlint reads every sector as stored with data/);
    assert.equal(cards[1].lintNote, null);
    assert.equal(cards[0].state, 'done');
    assert.equal(cards[0].error, null);
    // The comment as text: markup stays text, a byte that is no UTF-8 shows
    // as its Latin-1 character.
    assert.equal(cards[0].commentText, 'irregular <b>disk</b> "q" \\ \u00e9\nsecond line');
    assert.equal(await page.$$eval('.file b', (bold) => bold.length), 0);
    assert.equal(cards[0].legend['data CRC error'], 'data CRC error 1');
    assert.match(cards[0].message, /^Read \d+ tracks?, \d+ sectors: \d+ good, .*1 data CRC error/);
    assert.deepEqual(problems, []);
    await page.close();
});

// A FAT12 disk of one cylinder (two heads of nine sectors): a file of
// 1500 bytes in clusters 2 and 3, one of 3 bytes in cluster 4; the first
// sector of cluster 3 (logical sector 14: head 1, sector 6) read with a
// data error when it was imaged.
function fatDisk() {
    const sectors = Array.from({ length: 18 }, () => new Uint8Array(512));
    const boot = sectors[0];
    boot.set([0xeb, 0x3c, 0x90], 0);
    const put16 = (bytes, at, value) => { bytes[at] = value & 0xff; bytes[at + 1] = value >> 8; };
    put16(boot, 11, 512);
    boot[13] = 2;
    put16(boot, 14, 1);
    boot[16] = 2;
    put16(boot, 17, 112);
    put16(boot, 19, 18);
    boot[21] = 0xfd;
    put16(boot, 22, 2);
    put16(boot, 24, 9);
    put16(boot, 26, 2);
    for (const fat of [sectors[1], sectors[3]]) fat.set([0xfd, 0xff, 0xff, 0x03, 0xf0, 0xff, 0xff, 0x0f], 0);
    const entry = (at, name, cluster, size) => {
        sectors[5].set(new TextEncoder().encode(name), at);
        sectors[5][at + 11] = 0x20;
        put16(sectors[5], at + 24, 0x5922);
        put16(sectors[5], at + 26, cluster);
        put16(sectors[5], at + 28, size);
    };
    entry(0, 'WS      COM', 2, 1500);
    entry(32, 'OK      TXT', 4, 3);
    const ws = noise(1500, 7);
    for (let i = 0; i < 1500; ++i) sectors[12 + (i >> 9)][i & 511] = ws[i];
    sectors[16].set([0x79, 0x65, 0x73], 0);
    const tracks = [0, 1].map((head) => ({
        cylinder: 0, head,
        sectors: Array.from({ length: 9 }, (_, i) => ({
            number: i + 1, data: sectors[head * 9 + i], ...(head * 9 + i === 14 ? { flags: 0x02 } : {}),
        })),
    }));
    return { image: buildImage({ dataRate: 2, driveType: 1, tracks }), ws };
}

test('each card lists the disk\'s files, marks the damaged ones and offers each as a download', async () => {
    const { image, ws } = fatDisk();
    const built = scratchFile('files.td0', image);
    const sample = scratchCopy(sampleImage);
    const { page, problems } = await newPage();
    await openFiles(page, [sample, built]);
    const cards = await readCards(page);
    const listing = lines(native('sectorfiles', sample).stdout);
    assert.equal(cards[0].fileSystem, listing[0]);
    assert.equal(cards[0].filesCount, '(3)');
    assert.deepEqual(cards[0].files, ['README.TXT (574 bytes, 1997-03-05 09:00:00)',
                                      'NOTES.TXT (185 bytes, 1997-03-05 09:00:00)',
                                      'NOISE.BIN (1.5 KB, 1997-03-05 09:00:00)']);
    assert.ok(cards[1].fileSystem.startsWith('FAT12, 512-byte sectors, 2 a cluster'), cards[1].fileSystem);
    assert.equal(cards[1].filesCount, '(2, 1 damaged)');
    assert.deepEqual(cards[1].files, ['WS.COM (1.5 KB, 2024-09-02 00:00:00) damaged: bytes 1024-1499 (0/1/6 data error)',
                                      'OK.TXT (3 bytes, 2024-09-02 00:00:00)']);
    // A file's download is what sectorfiles -x writes.
    const out = join(scratch, 'extracted');
    rmSync(out, { recursive: true, force: true });
    native('sectorfiles', '-x', out, sample);
    const file = await saved(page, async () => {
        const links = await page.$$('.file [data-field="files"] a');
        await links[2].click();
    });
    assert.equal(file.name, 'NOISE.BIN');
    assert.ok(file.bytes.equals(readFileSync(join(out, 'NOISE.BIN'))));
    const damaged = await saved(page, async () => {
        const links = await page.$$('.file [data-field="files"] a');
        await links[3].click();
    });
    assert.equal(damaged.name, 'WS.COM');
    assert.ok(damaged.bytes.equals(Buffer.from(ws)), 'the data error\'s sector as it was read');
    assert.deepEqual(problems, []);
    await page.close();
});

test('files dropped on the page are read like chosen ones', async () => {
    const { page, problems } = await newPage();
    const bytes = readFileSync(sampleImage).toString('base64');
    await page.evaluate((base64) => {
        const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const transfer = new DataTransfer();
        transfer.items.add(new File([data], 'dropped.td0'));
        transfer.items.add(new File([], 'nothing.td0'));
        const target = document.getElementById('drop');
        for (const type of ['dragenter', 'dragover', 'drop'])
            target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, bytes);
    await page.waitForFunction(() => document.querySelectorAll('.file').length === 2);
    await openFiles(page, []);
    const cards = await readCards(page);
    assert.deepEqual(cards.map((c) => [c.name, c.message]),
                     [['dropped.td0', 'Read 80 tracks, 720 sectors, all good.'],
                      ['nothing.td0', 'Empty file: not a TeleDisk image.']]);
    assert.equal(await page.$eval('#drop', (drop) => drop.classList.contains('over')), false);
    assert.deepEqual(problems, []);
    await page.close();
});

test('a damaged image shows what was read, the error line, and what --salvage exports', async () => {
    const whole = readFileSync(sampleImage);
    const path = scratchFile('cut.td0', whole.subarray(0, Math.floor(whole.length / 2)));
    const { page, problems } = await newPage();
    await openFiles(page, [path]);
    const [card] = await readCards(page);
    // The line sectorexport and sectormap print for the same file: damaged,
    // where reading stopped (sectorlint's own line is its "not valid").
    const errorLine = lines(native('sectorexport', '--format=raw', path, '/dev/null').stderr).at(-1);
    assert.match(errorLine, /^error: `cut\.td0' is damaged: reading stopped in track \d+\/\d+: /);
    assert.equal(card.state, 'error');
    assert.equal(card.error, errorLine);
    assert.equal(lines(native('sectormap', path, '/dev/null', '--format=svg').stderr).at(-1), errorLine);
    // One message, saying what was read; the programs' line beside it.
    assert.equal(card.message, `Damaged image: ${card.disk.Tracks} tracks, ${card.disk.Sectors} sectors read before ` +
                 'the damage, all good; the downloads hold what was read.');
    assert.ok(Number(card.disk.Tracks) > 0 && Number(card.disk.Tracks) < 80);
    assert.equal(card.commentDate, 'Date: 1997-03-05 09:00:00');
    await checkCard(page, card, 0, path, expectedFor(path, { salvage: true }));
    await checkReport(page, 0, path);
    assert.deepEqual(problems, []);
    await page.close();
});

test('one verdict: a sector corrupt in the image file is damage, transfer padding is one note', async () => {
    const whole = readFileSync(sampleImage);
    // Sector 0/0/2 stored with a CRC byte that does not match its data, as
    // a byte changed in the file since leaves it.
    const sector = (number, extra = {}) => ({ number, data: noise(512, number), ...extra });
    const changedCrc = (crc16(noise(512, 2)) & 0xff) ^ 1;
    const corrupt = scratchFile('changed.td0', buildImage({
        tracks: [{ cylinder: 0, head: 0, sectors: [sector(1), sector(2, { crc: changedCrc }), sector(3)] }],
    }));
    const padded = scratchFile('padded.td0', Buffer.concat([whole, Buffer.alloc(128, 0x1a)]));
    const { page, problems } = await newPage();
    await openFiles(page, [corrupt, padded]);
    const cards = await readCards(page);
    const byName = Object.fromEntries(cards.map((c) => [c.name, c]));

    const bad = byName['changed.td0'];
    const exported = lines(native('sectorexport', '--format=raw', corrupt, '/dev/null').stderr);
    assert.match(exported.at(-1), /^error: `changed\.td0' is damaged: 1 sector corrupt in the image file /);
    assert.equal(bad.state, 'error');
    assert.equal(bad.error, exported.at(-1));
    assert.equal(bad.message, 'Damaged image: 1 track, 3 sectors read, 1 sector corrupt in the image file: 2 good, ' +
                 '1 corrupt in the image file; the downloads mark it as a data error in IMD, HFE, D88 and EDSK.');
    assert.equal(bad.legend['corrupt in the image file'], 'corrupt in the image file 1');
    assert.equal(bad.legend['data CRC error'], 'data CRC error 0');
    assert.match(bad.verify, /corrupt in the image file: data CRC mismatch/);

    const good = byName['padded.td0'];
    const note = "note: padded.td0: 128 bytes behind the end of the image, probably transfer padding; not read";
    assert.equal(good.state, 'done');
    assert.equal(good.message, 'Read 80 tracks, 720 sectors, all good.');
    assert.equal(good.disk['Trailing bytes'], note);
    // The page reads to the end-of-image header: the padding makes no
    // irregularity (sectorlint itself reads on into it).
    assert.equal(good.lint, lines(native('sectorlint', sampleImage).stdout).join('\n') || 'None.');
    assert.equal(good.verifyPassed, 'true');
    assert.ok(good.verify.endsWith(note), good.verify);
    assert.deepEqual(lines(native('sectorverify', padded).stderr), [note]);
    assert.equal(native('sectorverify', padded).status, 0);
    assert.deepEqual(problems, []);
    await page.close();
});

test('a disk whose raw image would be huge: sectorexport\'s limit line instead of the download', async () => {
    // Sectors 1 and 255 on cylinder 0 head 0 and sector 255 on cylinder
    // 255 head 1: a raw image of 256 x 2 tracks of 255 sectors of 8 KB, 1 GB.
    const track = (cylinder, head, numbers) =>
        ({ cylinder, head, sectors: numbers.map((number) => ({ number, sizeCode: 6 })) });
    const path = scratchFile('far.td0', buildImage({ tracks: [track(0, 0, [1, 255]), track(255, 1, [255])] }));
    const { page, problems } = await newPage();
    await openFiles(page, [path]);
    const [card] = await readCards(page);
    assert.equal(card.disk['Raw geometry'], '256 cylinders, 2 heads, 255 sectors of 8192 bytes');
    assert.equal(card.raw, null);
    const run = native('sectorexport', '--format=raw', path, '/dev/null');
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.deepEqual(lines(card.rawWarnings), lines(run.stderr));
    assert.match(card.rawWarnings, /would make a raw disk of 1069547520 bytes, more than the limit of 67108864/);
    await checkCard(page, card, 0, path, expectedFor(path, { kinds: ['imd', 'hfe', 'd88', 'edsk'] }));
    assert.deepEqual(problems, []);
    await page.close();
});

test('bad input: a message per file, and the page goes on', async () => {
    const notImage = scratchFile('notes.txt', 'These are not the disks you are looking for.\n');
    const empty = scratchFile('empty.td0', '');
    const huge = scratchFile('huge.td0', '');
    truncateSync(huge, 100 * 1024 * 1024);
    const short = scratchFile('short.td0', 'TD');
    // 100 MB of noise behind a valid image header: records of garbage.
    const header = buildImage({ tracks: [], end: false });
    const junk = scratchFile('junk.td0', Buffer.concat([header, noise(100 * 1024 * 1024, 16)]));
    const many = [];
    for (let i = 0; i < 15; ++i) many.push(scratchCopy(sampleImage, `copy-${String(i).padStart(2, '0')}.td0`));
    const paths = [notImage, empty, huge, short, junk, ...many];
    assert.equal(paths.length, 20);

    const { page, problems } = await newPage();
    await openFiles(page, paths);
    const cards = await readCards(page);
    assert.equal(cards.length, 20);
    const byName = Object.fromEntries(cards.map((c) => [c.name, c]));
    for (const name of ['notes.txt', 'huge.td0', 'short.td0']) {
        assert.equal(byName[name].state, 'error');
        assert.equal(byName[name].message, 'Not a TeleDisk image.');
        assert.equal(byName[name].error, `error: \`${name}' is not a valid Teledisk image`);
        assert.equal(byName[name].error, native('sectorlint', join(scratch, name)).stdout.trimEnd());
    }
    assert.equal(byName['empty.td0'].message, 'Empty file: not a TeleDisk image.');
    // Garbage behind a header reads as far as it parses, as the programs
    // read it, and its lists are cut short on the page.
    const garbage = byName['junk.td0'];
    const lint = lines(native('sectorlint', junk).stdout);
    assert.ok(lint.length > 1000);
    assert.ok(garbage.lint.startsWith(lint.slice(0, 1000).join('\n')));
    assert.ok(garbage.lint.endsWith(`\n… and ${lint.length - 1001} more lines\n${lint.at(-1)}`));
    const exported = native('sectorexport', '--format=raw', junk, '/dev/null');
    const printed = lines(exported.stderr);
    if (exported.status === 0) {
        assert.equal(garbage.state, 'done');
        assert.deepEqual(lines(garbage.rawWarnings).filter((line) => line.startsWith('warning: ')),
                         printed.filter((line) => line.startsWith('warning: ')));
    } else if (/ would make a raw disk of \d+ bytes, more than the limit/.test(exported.stderr)) {
        // The disk reads, but its raw image passes the size limit, which the
        // page keeps with the same line.
        assert.equal(garbage.state, 'done');
        assert.deepEqual(lines(garbage.rawWarnings), printed);
    } else {
        // Damaged: the page says it as the line-printing programs do, and
        // offers what sectorexport --salvage writes.
        assert.equal(garbage.state, 'error');
        assert.equal(garbage.error, lines(exported.stderr).at(-1));
        const salvaged = native('sectorexport', '--salvage', '--format=raw', junk, '/dev/null');
        const shown = lines(garbage.rawWarnings ?? '');
        const printed = lines(salvaged.stderr);
        if (salvaged.status === 0)
            assert.deepEqual(shown.filter((line) => line.startsWith('warning: ')), printed);
        else
            assert.ok(shown.includes(printed.at(-1)));
    }
    for (const path of many) {
        const card = byName[basename(path)];
        assert.equal(card.state, 'done');
        assert.equal(card.message, 'Read 80 tracks, 720 sectors, all good.');
    }
    // Every file has its report, a file that is no image too (and without
    // the downloads of a disk).
    for (const path of [notImage, empty, junk]) {
        const index = cards.findIndex((c) => c.name === basename(path));
        await checkReport(page, index, path);
    }
    assert.equal(byName['notes.txt'].raw, null);
    assert.equal(await page.$$eval('.file', (all) => all.find((c) => c.querySelector('.file-name').textContent ===
        'notes.txt').querySelector('[data-export="raw"]').hidden), true);
    // Still usable afterwards: one more file goes through, on top.
    await openFiles(page, [sampleImage]);
    assert.equal((await readCards(page))[0].state, 'done');
    assert.deepEqual(problems, []);
    await page.close();
});

// The page at a desktop's and a phone's width, as a person reads it.
const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
const axeSource = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'node_modules/axe-core/axe.min.js'),
                               'utf8');

// Where the newest card's verdict and first download button stand, and
// the smallest text size of the legend and of the facts.
function newestCardPlaces(page) {
    return page.evaluate(() => {
        const card = document.querySelector('#results .file');
        const inView = (element) => {
            const box = element.getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
        };
        const sizes = (selector) => [...card.querySelectorAll(selector)]
            .map((e) => parseFloat(getComputedStyle(e).fontSize));
        return {
            name: card.querySelector('.file-name').textContent,
            verdict: inView(card.querySelector('[data-field="message"]')),
            button: inView(card.querySelector('[data-field="raw-link"]')),
            legend: Math.min(...sizes('[data-field="legend"] li span:not(.swatch)')),
            facts: Math.min(...sizes('dt, dd')),
        };
    });
}

// Keeps the object URLs the page revokes in window.revoked, in order.
async function watchRevokes(page) {
    await page.evaluate(() => {
        window.revoked = [];
        const revoke = URL.revokeObjectURL.bind(URL);
        URL.revokeObjectURL = (url) => {
            window.revoked.push(url);
            revoke(url);
        };
    });
}

// The page's own rendering tasks (its performance measures) and the long
// tasks the browser saw, since the page loaded.
async function watchLongTasks(page) {
    await page.evaluate(() => {
        window.longTasks = [];
        new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) window.longTasks.push({ start: entry.startTime, duration: entry.duration });
        }).observe({ type: 'longtask', buffered: true });
    });
}

function pageTasks(page) {
    return page.evaluate(() => ({
        long: window.longTasks,
        own: performance.getEntriesByType('measure').filter((m) => m.name.startsWith('sectortools: '))
            .map((m) => ({ name: m.name, start: m.startTime, duration: m.duration })),
    }));
}

for (const viewport of VIEWPORTS) {
    test(`at ${viewport.width}x${viewport.height}: the newest card in view, readable legend, accessible, ` +
         'no long task on a 2.88 MB disk', async () => {
        const { page, problems } = await newPage();
        await page.setViewport(viewport);
        await page.reload();
        await watchLongTasks(page);
        const whole = readFileSync(sampleImage);
        const files = [
            scratchCopy(sampleImage, `first-${viewport.width}.td0`),
            scratchFile(`extra-${viewport.width}.td0`, extraDensityDisk()),
            scratchFile(`cut-${viewport.width}.td0`, whole.subarray(0, Math.floor(whole.length / 2))),
            scratchFile(`irregular-${viewport.width}.td0`, irregularDisk()),
        ];
        for (const [i, path] of files.entries()) {
            // The page scrolled down, as after reading the cards before.
            await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
            await openFiles(page, [path]);
            const places = await newestCardPlaces(page);
            assert.equal(places.name, basename(path));
            assert.ok(places.verdict && places.button, `${basename(path)}: verdict and downloads in view`);
            assert.ok(places.legend >= 12, `legend text of ${places.legend} px`);
            assert.ok(places.facts >= 12, `facts of ${places.facts} px`);
            if (i === 1) {
                // The 2.88 MB disk: every task the page spent showing it
                // was short, and no long task fell on one of them.
                const tasks = await pageTasks(page);
                assert.ok(tasks.own.length >= 2, JSON.stringify(tasks.own));
                for (const task of tasks.own) {
                    assert.ok(task.duration < 50, `${task.name}: ${task.duration} ms`);
                    const overlapping = tasks.long.filter((t) => t.start < task.start + task.duration &&
                                                                 task.start < t.start + t.duration);
                    assert.deepEqual(overlapping, [], `${task.name}: long tasks`);
                }
            }
        }
        // Nothing wider than the page at a phone's width.
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
        await page.evaluate(axeSource);
        const result = await page.evaluate(async () => {
            const run = await window.axe.run(document, { resultTypes: ['violations'] });
            return run.violations.filter((v) => ['serious', 'critical'].includes(v.impact))
                .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        });
        assert.deepEqual(result, []);
        assert.equal(await page.$eval('#announce', (p) => p.getAttribute('aria-live')), 'polite');
        assert.match(await page.$eval('#announce', (p) => p.textContent), /^irregular-\d+\.td0: Read /);
        assert.deepEqual(problems, []);
        await page.close();
    });
}

test('closing a card revokes its downloads and takes it out of "download all"', async () => {
    const { page, problems } = await newPage();
    await watchRevokes(page);
    await openFiles(page, [scratchCopy(sampleImage, 'kept.td0'), scratchCopy(sampleImage, 'closed.td0')]);
    const before = await page.$eval('#download-all-note', (n) => n.textContent);
    assert.match(before, /^10 files, /);
    const urls = await page.$$eval('.file', (cards) => cards.map((card) =>
        [...card.querySelectorAll('a[href^="blob:"]')].map((a) => a.href)));
    // raw, IMD, HFE, D88, EDSK, the report, the picture, and the disk's three files
    assert.equal(urls[1].length, 10);
    const loads = (url) => page.evaluate((u) => new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve(true);
        image.onerror = () => resolve(false);
        image.src = u;
    }), url);
    const picture = await page.$eval('.file:nth-child(2) [data-field="svg-link"]', (a) => a.href);
    assert.ok(urls[1].includes(picture));
    assert.equal(await loads(picture), true);
    await page.click('.file:nth-child(2) [data-field="close"]');
    assert.deepEqual((await readCards(page)).map((c) => c.name), ['kept.td0']);
    assert.deepEqual((await page.evaluate(() => window.revoked)).sort(), [...urls[1]].sort());
    assert.equal(await loads(picture), false);
    assert.match(await page.$eval('#download-all-note', (n) => n.textContent), /^5 files, /);
    // Focus goes to the card that stays.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close kept.td0');
    // The revoked picture failing to load is the one problem expected.
    assert.deepEqual(problems, [`request failed: ${picture}`, 'Failed to load resource: net::ERR_FILE_NOT_FOUND']);
    await page.close();
});

test('"download all" gives one zip of every export on the page, each as its single download', async () => {
    const paths = [scratchCopy(sampleImage), scratchFile('irregular.td0', irregularDisk()),
                   scratchCopy(sampleImage, 'copy.TD0')];
    // Ten downloads a page: the raw, IMD and HFE files and the zip on one
    // page, the D88 and EDSK files of the same files on another.
    const singles = {};
    const downloadSingles = async (page, kinds) => {
        const cards = await readCards(page);
        for (const [index, card] of cards.entries())
            for (const kind of kinds) {
                if (!card[kind]) continue;
                const file = await download(page, index, kind);
                singles[file.name] = file.bytes;
            }
    };
    const other = await newPage();
    await openFiles(other.page, paths);
    await downloadSingles(other.page, ['d88', 'edsk']);
    assert.deepEqual(other.problems, []);
    await other.page.close();
    const { page, problems } = await newPage();
    await openFiles(page, paths);
    await downloadSingles(page, ['raw', 'imd', 'hfe']);
    assert.ok(Object.keys(singles).length >= 12, Object.keys(singles).join(' '));
    const zip = await downloadAll(page);
    assert.equal(zip.name, 'sectortools-exports.zip');
    const entries = unzipSync(new Uint8Array(zip.bytes));
    assert.deepEqual(Object.keys(entries).sort(), Object.keys(singles).sort());
    for (const [name, bytes] of Object.entries(entries))
        assert.ok(Buffer.from(bytes).equals(singles[name]), `${name} in the zip`);
    assert.deepEqual(problems, []);
    await page.close();
});

test('"download all" makes entry names no extractor places outside its folder', async () => {
    const { page, problems } = await newPage();
    const paths = [scratchCopy(sampleImage, '..\\..\\evil.td0'), scratchCopy(sampleImage, '...td0')];
    await openFiles(page, paths);
    await readCards(page);
    const zip = await downloadAll(page);
    const names = Object.keys(unzipSync(new Uint8Array(zip.bytes)));
    assert.ok(names.length >= 2, names.join(' '));
    for (const name of names) {
        assert.ok(!name.includes('..'), name);
        assert.ok(!name.includes('\\'), name);
        assert.ok(!name.startsWith('/'), name);
    }
    assert.ok(names.some((name) => name.startsWith('evil.')), names.join(' '));
    assert.deepEqual(problems, []);
    await page.close();
});

// A dump of a disk of two cylinders of two heads of nine 512-byte sectors,
// each sector its own: `bad` (indexes in stored order) read with a data
// error, their bytes garbled; `missing` stored without data; `changed`
// good, with other data.
function diskDump({ seed = 1, bad = [], missing = [], changed = [], comment }) {
    const tracks = [];
    for (let cylinder = 0; cylinder < 2; ++cylinder)
        for (let head = 0; head < 2; ++head)
            tracks.push({ cylinder, head, sectors: Array.from({ length: 9 }, (_, i) => {
                const index = (cylinder * 2 + head) * 9 + i;
                const data = noise(512, (changed.includes(index) ? seed + 50 : seed) * 1000 + index + 1);
                if (bad.includes(index)) for (let at = 0; at < data.length; at += 3) data[at] ^= 0x5a;
                return { number: i + 1, data, ...(bad.includes(index) ? { flags: 0x02 } : {}),
                         ...(missing.includes(index) ? { flags: 0x10, noData: true } : {}) };
            }) });
    return buildImage({ dataRate: 2, driveType: 1, comment: { text: comment }, tracks });
}

// Clicks a merged card's download button and returns the file Chromium saved.
function mergedDownload(page, index, kind) {
    return saved(page, async () => {
        const links = await page.$$(`.merged [data-field="${kind}-link"]`);
        await links[index].click();
    });
}

async function axeViolations(page) {
    await page.evaluate(axeSource);
    return page.evaluate(async () => {
        const run = await window.axe.run(document, { resultTypes: ['violations'] });
        return run.violations.filter((v) => ['serious', 'critical'].includes(v.impact))
            .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });
}

// A merged card against sectormerge run on the same files in their folder,
// `dumps` in the page's order: the account it prints, each download as it
// writes it (named DUMP.merged.EXT after the first dump), the warning lines,
// and the report of --report.
async function checkMerged(page, index, card, dumps) {
    const base = `${basename(dumps[0]).replace(/\.td0$/i, '')}.merged`;
    const folder = dirname(dumps[0]);
    for (const [kind, extension] of Object.entries({ ...EXTENSIONS, report: 'json' })) {
        const target = kind === 'report' ? `${base}.ima` : `${base}.${extension}`;
        rmSync(join(folder, target), { force: true });
        rmSync(join(folder, `${base}.json`), { force: true });
        const run = native('sectormerge', ...(kind === 'report' ? [`--report=${base}.json`] : []), ...dumps, target);
        assert.equal(run.status, 0, run.stderr);
        if (kind === 'raw') assert.deepEqual(lines(card.account), lines(run.stdout), `${card.name}: the account`);
        if (kind !== 'report')
            assert.deepEqual(lines(card.exports[kind].warnings ?? ''), lines(run.stderr), `${card.name}: ${kind} warnings`);
        const file = await mergedDownload(page, index, kind);
        assert.equal(file.name, `${base}.${extension}`);
        assert.ok(file.bytes.equals(readFileSync(join(folder, kind === 'report' ? `${base}.json` : target))),
                  `${card.name}: the downloaded ${kind} file is what sectormerge writes`);
    }
}

test('dumps of one disk chosen together: a merged card with sectormerge\'s account and downloads', async () => {
    // One disk dumped twice, each dump missing a sector the other holds
    // (one read with a data error, one stored without data), and another
    // disk of the same shape.
    const a = scratchFile('dump-a.td0', diskDump({ bad: [3], comment: 'first dump' }));
    const b = scratchFile('dump-b.td0', diskDump({ missing: [20], comment: 'second dump' }));
    const other = scratchFile('other.td0', diskDump({ seed: 2, comment: 'another disk' }));
    const { page, problems } = await newPage();
    await openFiles(page, [a, b, other]);
    // Each file's own card as ever, in the order given.
    const cards = await readCards(page);
    assert.deepEqual(cards.map((c) => c.name), ['dump-a.td0', 'dump-b.td0', 'other.td0']);
    assert.equal(cards[0].message, 'Read 4 tracks, 36 sectors: 35 good, 1 data CRC error.');
    assert.equal(cards[1].message, 'Read 4 tracks, 36 sectors: 35 good, 1 no data.');
    const [merged, ...more] = await readMergedCards(page);
    assert.deepEqual(more, []);
    assert.equal(merged.name, 'Merged: dump-a.td0, dump-b.td0');
    assert.equal(merged.note, 'dumps of one disk, 2 differing sectors');
    assert.equal(merged.state, 'done');
    assert.equal(merged.message, 'Merged 2 dumps into 4 tracks, 36 sectors, all good.');
    assert.equal(merged.error, null);
    assert.equal(lines(merged.account)[0], "merged 2 dumps into `dump-a.merged.ima': 36 sectors");
    // The merged card is the newest on the page, above the files'.
    assert.equal(await page.$eval('#results > article', (first) => first.className), 'merged');
    await checkMerged(page, 0, merged, [a, b]);
    // The merge restores the disk both dumps were made of.
    const whole = scratchFile('whole.td0', diskDump({ comment: 'first dump' }));
    const restored = readFileSync(join(scratch, 'dump-a.merged.ima'));
    rmSync(join(scratch, 'whole.ima'), { force: true });
    native('sectorexport', whole, 'whole.ima');
    assert.ok(restored.equals(readFileSync(join(scratch, 'whole.ima'))));
    // "Download all" holds the merge's five files beside the files' fifteen.
    assert.match(await page.$eval('#download-all-note', (n) => n.textContent), /^20 files, /);
    assert.deepEqual(await axeViolations(page), []);
    // At a phone's width nothing is wider than the page.
    await page.setViewport({ width: 390, height: 844 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    assert.match(await page.$eval('#announce', (p) => p.textContent), /^Merged: dump-a\.td0, dump-b\.td0: Merged 2 dumps/);
    assert.deepEqual(problems, []);
    await page.close();
});

test('a merge follows the cards: a dump added later joins it, a closed dump or merge takes it away', async () => {
    const a = scratchFile('late-a.td0', diskDump({ bad: [0], comment: 'a' }));
    const b = scratchFile('late-b.td0', diskDump({ bad: [9], comment: 'b' }));
    const c = scratchFile('late-c.td0', diskDump({ bad: [0, 30], comment: 'c' }));
    const { page, problems } = await newPage();
    await watchRevokes(page);
    const mergedNames = async () => (await readMergedCards(page)).map((m) => m.name);
    await openFiles(page, [a]);
    assert.deepEqual(await mergedNames(), []);
    await openFiles(page, [b]);
    assert.deepEqual(await mergedNames(), ['Merged: late-a.td0, late-b.td0']);
    // A third dump, chosen later, makes one merge of the three.
    await openFiles(page, [c]);
    const [three] = await readMergedCards(page);
    assert.equal(three.name, 'Merged: late-a.td0, late-b.td0, late-c.td0');
    // Sector 0/0/1 is bad in two of them, good in the third.
    assert.deepEqual(lines(three.account), lines(native('sectormerge', a, b, c, 'late-a.merged.ima').stdout));
    assert.equal(three.message, 'Merged 3 dumps into 4 tracks, 36 sectors, all good.');
    // Closing a dump: its merge goes, with its downloads; the two left are merged.
    const urls = await page.$eval('.merged', (card) => [...card.querySelectorAll('a[href^="blob:"]')].map((l) => l.href));
    assert.equal(urls.length, 6);
    await page.evaluate(() => { window.revoked = []; });
    await page.click('[aria-label="Close late-b.td0"]');
    await openFiles(page, []);
    const revoked = await page.evaluate(() => window.revoked);
    for (const url of urls) assert.ok(revoked.includes(url), url);
    const cards = await readCards(page);
    assert.deepEqual(cards.map((card) => card.name), ['late-c.td0', 'late-a.td0']);
    assert.deepEqual(await mergedNames(), ['Merged: late-a.td0, late-c.td0']);
    // Closing a merge: not offered again for the same files, though another
    // file comes; the focus goes to the card below.
    await page.click('.merged [data-field="close"]');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close late-c.td0');
    await openFiles(page, [scratchCopy(sampleImage, 'late-sample.td0')]);
    assert.deepEqual(await mergedNames(), []);
    // The dump closed earlier, chosen again, is a new card, merged again.
    await openFiles(page, [b]);
    assert.deepEqual(await mergedNames(), ['Merged: late-a.td0, late-c.td0, late-b.td0']);
    assert.deepEqual(problems, []);
    await page.close();
});

test('different disks and identical copies get no merged card', async () => {
    const a = scratchFile('apart-a.td0', diskDump({ bad: [3], comment: 'one disk' }));
    const other = scratchFile('apart-other.td0', diskDump({ seed: 3, bad: [4], comment: 'another' }));
    const paths = [a, other, scratchCopy(sampleImage, 'apart-sample.td0'), scratchCopy(sampleImage, 'apart-copy.td0')];
    const { page, problems } = await newPage();
    await openFiles(page, paths);
    assert.equal((await readCards(page)).length, 4);
    assert.deepEqual(await readMergedCards(page), []);
    assert.equal(await page.$eval('#page-status', (p) => p.textContent), '');
    // sectormerge calls the first two different disks, with the measure.
    const run = native('sectormerge', a, other, 'apart.ima');
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^error: `apart-other\.td0' is not a dump of the disk of `apart-a\.td0': \d+ of the \d+ sectors good in both hold other data/);
    assert.deepEqual(problems, []);
    await page.close();
});

test('dumps the grouping joins but the merge refuses: the merged card says why, as sectormerge does', async () => {
    // b is one disk with a and with c (its sectors 0-9 missing), but a and
    // c hold other data in ten of the sectors good in both.
    const ten = Array.from({ length: 10 }, (_, i) => i);
    const paths = [scratchFile('chain-a.td0', diskDump({ comment: 'a' })),
                   scratchFile('chain-b.td0', diskDump({ missing: ten, comment: 'b' })),
                   scratchFile('chain-c.td0', diskDump({ changed: ten, comment: 'c' }))];
    const { page, problems } = await newPage();
    await openFiles(page, paths);
    const [merged, ...more] = await readMergedCards(page);
    assert.deepEqual(more, []);
    assert.equal(merged.name, 'Merged: chain-a.td0, chain-b.td0, chain-c.td0');
    assert.equal(merged.state, 'error');
    assert.equal(merged.message, 'Not merged.');
    const run = native('sectormerge', ...paths, 'chain-a.merged.ima');
    assert.equal(run.status, 1);
    assert.deepEqual([merged.error], lines(run.stderr));
    assert.match(merged.error, /^error: `chain-c\.td0' is not a dump of the disk of `chain-a\.td0': 10 of the 36 sectors/);
    assert.equal(merged.account, null);
    assert.deepEqual(Object.values(merged.exports).map((e) => e.link), [null, null, null, null, null, null]);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(problems, []);
    await page.close();
});

// Where the first raw payload of more than 16 bytes of a normal image
// starts (docs/format.md), as the programs' same-disk tests damage one.
function firstRawPayload(image) {
    let at = 12;
    if (image[7] & 0x80) at += 10 + (image[12 + 2] | (image[12 + 3] << 8));
    while (at + 4 <= image.length && image[at] !== 255) {
        let count = image[at];
        at += 4;
        for (; count > 0; --count) {
            const [sizeCode, flags] = [image[at + 3], image[at + 4]];
            at += 6;
            if (flags & 0x30 || sizeCode >= 8) continue;
            const length = image[at] | (image[at + 1] << 8);
            if (image[at + 2] === 0 && length > 17) return at + 3;
            at += 2 + length;
        }
    }
    return 0;
}

describe('a shared real image', { skip: !existsSync(sharedImagesDir) && process.env.CI !== 'true' }, () => {
    test('and a copy with one sector damaged: merged as sectormerge merges them, the original restored', async () => {
        const original = readFileSync(join(sharedImagesDir, 'hp85-ss80.td0'));
        assert.equal(original[0], 0x54);
        const damaged = Buffer.from(original);
        const at = firstRawPayload(original);
        assert.ok(at > 0);
        damaged[at + 7] ^= 0x5a;
        const paths = [scratchFile('hp85-damaged.td0', damaged), scratchFile('hp85-orig.td0', original)];
        const { page, problems } = await newPage();
        await openFiles(page, paths);
        const cards = await readCards(page);
        assert.equal(cards[0].state, 'error');
        assert.match(cards[0].message, /1 sector corrupt in the image file/);
        const [merged, ...more] = await readMergedCards(page);
        assert.deepEqual(more, []);
        assert.equal(merged.name, 'Merged: hp85-damaged.td0, hp85-orig.td0');
        assert.equal(merged.note, 'dumps of one disk, 1 differing sector');
        assert.match(lines(merged.account)[2], /^from `hp85-orig\.td0': 1 sector$/);
        await checkMerged(page, 0, merged, paths);
        rmSync(join(scratch, 'hp85-orig.img'), { force: true });
        native('sectorexport', paths[1], 'hp85-orig.img');
        assert.ok(readFileSync(join(scratch, 'hp85-damaged.merged.ima')).equals(readFileSync(join(scratch, 'hp85-orig.img'))));
        assert.deepEqual(problems, []);
        await page.close();
    });
});
