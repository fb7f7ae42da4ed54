// The page as a person uses it, in headless Chromium: files go in through
// the file input, and what the page shows and lets download is compared
// with what the native programs print and write for the same files.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, truncateSync,
         utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildImage, extraDensityDisk, irregularDisk, noise } from './image_builder.mjs';
import { buildAll, launchBrowser, openFiles, readCards, releaseDir, sampleImage, serve, sharedImagesDir,
         siteDir } from './support.mjs';

const PAGE_LIMIT = 400 * 1024;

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
function expectedFor(path, { salvage = false, kinds = ['raw', 'imd'] } = {}) {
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
        const extension = kind === 'raw' ? 'ima' : 'imd';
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
async function download(page, index, kind) {
    const folder = mkdtempSync(join(scratch, 'download-'));
    const cdp = await chromium.browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
    const done = new Promise((resolve, reject) => {
        cdp.on('Browser.downloadProgress', (event) => {
            if (event.state === 'completed') resolve();
            if (event.state === 'canceled') reject(new Error('download canceled'));
        });
    });
    const links = await page.$$(`.file [data-field="${kind}-link"]`);
    await links[index].click();
    await done;
    await cdp.detach();
    const [name] = readdirSync(folder);
    return { name, bytes: readFileSync(join(folder, name)) };
}

function shownLines(text) {
    return text === 'None.' || text === 'Every CRC matches.' ? [] : lines(text);
}

// Compares one card with the programs' output for `path`; `index` is the
// card's place on the page.
async function checkCard(page, card, index, path, expected) {
    assert.deepEqual(Object.entries(card.header).map(([term, value]) => `${term}: ${value}`), expected.header);
    assert.equal(card.commentDate, expected.date, `${card.name}: comment date`);
    assert.deepEqual(shownLines(card.lint), expected.lint, `${card.name}: irregularities`);
    assert.deepEqual(shownLines(card.verify), expected.verify, `${card.name}: CRC check`);
    assert.equal(card.verifyPassed, String(native('sectorverify', normalImage(path)).status === 0));
    for (const [kind, want] of Object.entries(expected.exports)) {
        const extension = kind === 'raw' ? 'ima' : 'imd';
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

test('the built page (wasm, js, html, css) stays under 400 KB', () => {
    const files = readdirSync(siteDir);
    for (const needed of ['index.html', 'style.css', 'app.js', 'worker.js', 'teledisk.js', 'teledisk.wasm'])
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
    assert.equal(card.message, 'Read 80 tracks, 720 sectors.');
    assert.equal(card.disk.Tracks, '80');
    assert.equal(card.disk.Sectors, '720');
    assert.equal(card.disk['Stored as'], 'normal');
    assert.equal(card.header.Version, '21');
    assert.equal(card.header.Sides, '2');
    assert.equal(card.commentDate, 'Date: 1997-3-5 9:0:0');
    assert.equal(card.commentText, 'sectortools sample disk\nFAT12, 360 KB, three files');
    assert.equal(card.verifyResult, '(every CRC matches)');
    assert.equal(card.pictureArcs, 720);
    await checkCard(page, card, 0, path, expectedFor(path));
    assert.deepEqual(problems, []);
    await page.close();
});

describe('the shared real images', { skip: !existsSync(sharedImagesDir) && process.env.CI !== 'true' }, () => {
    test('every image at once, each as the programs read it', async () => {
        assert.ok(existsSync(sharedImagesDir), `${sharedImagesDir} is missing`);
        const paths = readdirSync(sharedImagesDir).filter((n) => n.endsWith('.td0')).sort()
            .map((n) => scratchCopy(join(sharedImagesDir, n)));
        assert.ok(paths.length >= 5);
        const { page, problems } = await newPage();
        await openFiles(page, paths);
        const cards = await readCards(page);
        assert.equal(cards.length, paths.length);
        for (const [index, path] of paths.entries()) {
            const card = cards[index];
            assert.equal(card.name, basename(path));
            assert.equal(card.state, 'done', `${card.name}: ${card.message}`);
            assert.match(card.message, /^Read \d+ tracks, \d+ sectors\.$/);
            await checkCard(page, card, index, path, expectedFor(path));
        }
        const stored = Object.fromEntries(cards.map((c) => [c.name, c.disk['Stored as']]));
        assert.equal(stored['td105.adv.td0'], 'advanced compression (LZW)');
        assert.equal(stored['td215.adv.td0'], 'advanced compression (LZSS with Huffman coding)');
        assert.equal(stored['td215.norm.td0'], 'normal');
        const fluxfox = cards.find((c) => c.name === 'sector-test-360k.td0');
        assert.equal(fluxfox.commentText, 'sector test - 360k');
        assert.match(fluxfox.commentDate, /^Date: 1980-/);
        assert.deepEqual(problems, []);
        await page.close();
    });
});

test('built disks with irregularities and a 2.88 MB disk match the programs', async () => {
    const paths = [scratchFile('irregular.td0', irregularDisk()), scratchFile('extra-density.td0', extraDensityDisk())];
    const { page, problems } = await newPage();
    await openFiles(page, paths);
    const cards = await readCards(page);
    assert.equal(cards[1].message, 'Read 160 tracks, 5760 sectors.');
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
    assert.match(cards[0].disk['Sector states'], /data CRC error 1/);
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
                     [['dropped.td0', 'Read 80 tracks, 720 sectors.'], ['nothing.td0', 'Empty file: not a TeleDisk image.']]);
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
    const errorLine = "error: `cut.td0' is not a valid Teledisk image";
    assert.equal(card.state, 'error');
    assert.equal(card.error, errorLine);
    assert.equal(lines(native('sectorlint', path).stdout).at(-1), errorLine);
    assert.match(card.message, /^Damaged image: showing the \d+ tracks read before the damage\.$/);
    assert.ok(Number(card.disk.Tracks) > 0 && Number(card.disk.Tracks) < 80);
    assert.equal(card.commentDate, 'Date: 1997-3-5 9:0:0');
    await checkCard(page, card, 0, path, expectedFor(path, { salvage: true }));
    assert.deepEqual(problems, []);
    await page.close();
});

test('a disk whose raw image would be huge: sectorexport\'s limit line instead of the download', async () => {
    // One sector on cylinder 0 head 0 and one on cylinder 255 head 127: a
    // raw image of 256 x 128 tracks of one 8 KB sector, 256 MB.
    const stray = (cylinder, head) => ({ cylinder, head, sectors: [{ number: 1, sizeCode: 6 }] });
    const path = scratchFile('far.td0', buildImage({ tracks: [stray(0, 0), stray(255, 127)] }));
    const { page, problems } = await newPage();
    await openFiles(page, [path]);
    const [card] = await readCards(page);
    assert.equal(card.disk['Raw geometry'], '256 cylinders, 128 heads, 1 sectors of 8192 bytes');
    assert.equal(card.raw, null);
    const run = native('sectorexport', '--format=raw', path, '/dev/null');
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.deepEqual(lines(card.rawWarnings), lines(run.stderr));
    assert.match(card.rawWarnings, /would make a raw disk of 268435456 bytes, more than the limit of 67108864/);
    await checkCard(page, card, 0, path, expectedFor(path, { kinds: ['imd'] }));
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
        assert.equal(garbage.error, "error: `junk.td0' is not a valid Teledisk image");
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
        assert.equal(card.message, 'Read 80 tracks, 720 sectors.');
    }
    // Still usable afterwards: one more file goes through.
    await openFiles(page, [sampleImage]);
    assert.equal((await readCards(page)).at(-1).state, 'done');
    assert.deepEqual(problems, []);
    await page.close();
});
