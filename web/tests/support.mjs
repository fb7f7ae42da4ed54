// What the page tests and the benchmark share: the builds they need, a
// static server for the built page on loopback, headless Chromium, and
// reading a file card the way a person reads it.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { delimiter, dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const siteDir = join(sourceDir, 'build/web/site');
export const releaseDir = join(sourceDir, 'build/release');
export const sampleImage = join(sourceDir, 'examples/sample.td0');
export const sharedImagesDir = resolve(sourceDir, '../shared/images');

function cmake(...args) {
    execFileSync('cmake', args, { cwd: sourceDir, stdio: ['ignore', 'ignore', 'inherit'] });
}

// The page (web preset) and the native programs (release preset), built
// or brought up to date.
export function buildAll() {
    cmake('--workflow', '--preset', 'web');
    cmake('--workflow', '--preset', 'release');
}

const mimeTypes = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
};

// Serves `root` on 127.0.0.1 at a free port, as any static host would.
export async function serve(root) {
    const server = createServer((request, response) => {
        const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        const file = normalize(join(root, path === '/' ? 'index.html' : path));
        if (!file.startsWith(root + sep) || !existsSync(file) || !statSync(file).isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'Content-Type': mimeTypes[extname(file)] || 'application/octet-stream' });
        response.end(readFileSync(file));
    });
    await new Promise((done) => server.listen(0, '127.0.0.1', done));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        close: () => new Promise((done) => server.close(done)),
    };
}

// Chromium from the CHROMIUM setting, else the first `chromium` on PATH.
export function findChromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const dir of (process.env.PATH || '').split(delimiter)) {
        const candidate = join(dir, 'chromium');
        if (dir && existsSync(candidate)) return candidate;
    }
    throw new Error('chromium not found on PATH (or set CHROMIUM to the browser)');
}

export async function launchBrowser() {
    const profile = mkdtempSync(join(tmpdir(), 'sectortools-web-'));
    const args = [
        '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
    ];
    // Chromium refuses to start as root with its sandbox on.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({
        executablePath: findChromium(),
        headless: true,
        userDataDir: profile,
        args,
        // As long as openFiles waits (a slow machine takes its time).
        protocolTimeout: 600000,
    });
    return {
        browser,
        close: async () => {
            await browser.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

// Puts `paths` into the page's file input (none: only waits) and waits
// until a card for each has come and every card has its result. The
// limit only ends a run that hangs: a slow machine waits as long as the
// page takes.
export async function openFiles(page, paths, timeout = 600000) {
    const before = await page.$$eval('.file', (cards) => cards.length);
    if (paths.length > 0) {
        const input = await page.$('#files');
        await input.uploadFile(...paths);
    }
    await page.waitForFunction(
        (count) => {
            const cards = [...document.querySelectorAll('.file')];
            return cards.length >= count && document.body.dataset.busy === 'false' &&
                cards.every((c) => ['done', 'error'].includes(c.dataset.state) && c.dataset.picture !== 'pending');
        },
        { timeout }, before + paths.length);
}

// What a card shows, as text.
export async function readCards(page) {
    return page.$$eval('.file', (cards) => cards.map((card) => {
        const text = (name) => {
            const element = card.querySelector(`[data-field="${name}"]`);
            return element && !element.closest('[hidden]') ? element.textContent : null;
        };
        const terms = (name) => {
            const list = card.querySelector(`[data-field="${name}"]`);
            const result = {};
            if (!list || list.closest('[hidden]')) return result;
            for (const dt of list.querySelectorAll('dt')) result[dt.textContent] = dt.nextElementSibling.textContent;
            return result;
        };
        const link = (name) => {
            const a = card.querySelector(`[data-field="${name}"]`);
            return a && a.href ? { download: a.download, href: a.href } : null;
        };
        return {
            name: card.querySelector('.file-name').textContent,
            state: card.dataset.state,
            message: text('message'),
            error: text('error'),
            disk: terms('disk'),
            header: terms('header'),
            commentDate: text('comment-date'),
            commentText: text('comment-text'),
            lint: text('lint'),
            lintCount: text('lint-count'),
            lintNote: text('lint-note'),
            verify: text('verify'),
            verifyResult: text('verify-result'),
            verifyPassed: card.querySelector('[data-field="verify"]').dataset.passed,
            raw: link('raw-link'),
            rawWarnings: text('raw-warnings'),
            imd: link('imd-link'),
            imdWarnings: text('imd-warnings'),
            hfe: link('hfe-link'),
            hfeWarnings: text('hfe-warnings'),
            d88: link('d88-link'),
            d88Warnings: text('d88-warnings'),
            edsk: link('edsk-link'),
            edskWarnings: text('edsk-warnings'),
            report: link('report-link'),
            picture: card.dataset.picture,
            pictureError: text('picture-error'),
            fileSystem: text('files-system'),
            filesCount: text('files-count'),
            files: card.querySelector('[data-section="files"]').hidden ? null
                : [...card.querySelectorAll('[data-field="files"] li')].map((li) => li.textContent),
            legend: Object.fromEntries([...card.querySelectorAll('[data-field="legend"] li')]
                .map((li) => [li.dataset.state, li.querySelector('.legend-name').textContent])),
        };
    }));
}

// What each merged card shows, as text, the newest first.
export async function readMergedCards(page) {
    return page.$$eval('.merged', (cards) => cards.map((card) => {
        const text = (name) => {
            const element = card.querySelector(`[data-field="${name}"]`);
            return element && !element.closest('[hidden]') ? element.textContent : null;
        };
        const link = (name) => {
            const a = card.querySelector(`[data-field="${name}"]`);
            return a && a.href && !a.closest('[hidden]') ? { download: a.download, href: a.href } : null;
        };
        const exports = {};
        for (const kind of ['raw', 'imd', 'hfe', 'd88', 'edsk', 'report'])
            exports[kind] = { link: link(`${kind}-link`), warnings: text(`${kind}-warnings`) };
        return {
            name: card.querySelector('.file-name').textContent,
            note: card.querySelector('.file-size').textContent,
            state: card.dataset.state,
            message: text('message'),
            error: text('error'),
            account: text('account'),
            exports,
        };
    }));
}
