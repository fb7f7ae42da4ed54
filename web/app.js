// The page: takes dropped or chosen files, hands each to the worker in turn
// and shows what comes back, the newest file first; where files on the page
// are dumps of one disk, a card of their merge above them. All reading and
// merging happens in worker.js, the zip of "download all" in zipper.js.
'use strict';

// The worker's jobs: {id, file, card} reads a file, {id, group} looks for
// dumps of one disk, {id, merge, name, card} merges some.
const queue = [];
let worker = null;
let current = null; // the job the worker has, or null
let nextId = 1;

// What each card holds, by card: its object URLs and its exports [{name, blob}].
const cardFiles = new Map();

// The cards whose disk the worker keeps for merging, by job id, in the
// order they were read; the merged cards by their dumps' ids ("1,3"); the
// merges a person closed, which are not offered again; and whether the
// files changed since the worker last looked for dumps of one disk.
const keptCards = new Map();
const mergedCards = new Map();
const dismissed = new Set();
let regroup = false;

// The picture's colours (src/map/picture.cpp), by sector state, and the grey
// of places without a sector.
const STATE_COLOURS = {
    good: '#009e73',
    'no data': '#8c8c8c',
    'data CRC error': '#d55e00',
    'deleted data': '#cc79a7',
    duplicate: '#e69f00',
    'other cylinder/head': '#0072b2',
    'other size': '#56b4e9',
    'corrupt in the image file': '#000000',
};
const EMPTY_COLOUR = '#ececec';

// What a sector state means, for the legend.
const STATE_MEANINGS = {
    good: 'read and stored whole',
    'no data': 'an ID field without data (flags 0x10 or 0x20, size code 8 and up)',
    'data CRC error': 'the original disk could not read it when it was imaged (flag 0x02); stored as read',
    'deleted data': 'a deleted-data mark (flag 0x04)',
    duplicate: 'a second copy of a sector number (flag 0x01 or seen earlier on the track)',
    'other cylinder/head': 'its ID field names another track',
    'other size': "not the track's usual size",
    'corrupt in the image file': 'its stored CRC does not match, or its payload does not expand: the file went ' +
        'bad since it was made',
};

const EXPORTS = [
    { kind: 'raw', extension: 'ima' },
    { kind: 'imd', extension: 'imd' },
    { kind: 'hfe', extension: 'hfe' },
    { kind: 'd88', extension: 'd88' },
    { kind: 'edsk', extension: 'dsk' },
];

// The drive type codes of the image header, in words.
const DRIVE_TYPES = {
    0: '5.25-inch, a 96 tpi disk in a 48 tpi drive',
    1: '5.25-inch',
    2: '5.25-inch, 48 tpi',
    3: '3.5-inch',
    4: '3.5-inch',
    5: '8-inch',
    6: '3.5-inch',
};

function plural(count, one, many = `${one}s`) {
    return `${count} ${count === 1 ? one : many}`;
}

function formatSize(bytes) {
    if (bytes < 1024) return plural(bytes, 'byte');
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function baseName(name) {
    return name.replace(/\.td0$/i, '') || name;
}

function field(card, name) {
    return card.querySelector(`[data-field="${name}"]`);
}

function setText(element, text) {
    element.textContent = text;
}

function addTerm(list, term, value) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    list.append(dt, dd);
}

function linesText(list) {
    let text = list.lines.join('\n');
    if (list.total > list.lines.length)
        text += `\n… and ${list.total - list.lines.length} more lines`;
    return text;
}

// Runs `work` as a named measure of the browser's performance timeline,
// which shows the page's own share of each task (the page tests read it).
function timed(name, work) {
    const start = performance.now();
    try {
        work();
    } finally {
        performance.measure(name, { start });
    }
}

function objectUrl(card, blob) {
    const url = URL.createObjectURL(blob);
    cardFiles.get(card).urls.push(url);
    return url;
}

// The picture is the library's own SVG, drawn by the worker as one image
// (worker.js), so that showing it costs the page next to nothing however
// many sectors the disk has; the SVG itself is a download. The sector under
// the pointer comes from the arcs' geometry, which the worker took from the
// same SVG. Without the worker's image the SVG shows as an image.
function showPicture(card, svgBytes, arcs, image, report) {
    const box = field(card, 'picture');
    const error = field(card, 'picture-error');
    const pointer = field(card, 'pointer');
    box.replaceChildren();
    const limitLine = report.picture && report.picture.error;
    error.hidden = Boolean(svgBytes);
    setText(error, svgBytes ? '' : limitLine ? `No picture: it would pass the size limit. ${limitLine}`
        : 'No picture of this file.');
    if (!svgBytes) {
        card.dataset.picture = 'none';
        return;
    }
    const url = objectUrl(card, svgBytes);
    const link = field(card, 'svg-link');
    link.href = url;
    link.download = `${baseName(report.name)}.svg`;
    link.hidden = false;
    const description = `Picture of ${report.name}: one disk per head, a ring per cylinder (cylinder 0 ` +
        'outside), an arc per sector coloured by its state as the legend says.';
    let shown;
    let top = 0;
    if (image) {
        shown = document.createElement('canvas');
        shown.width = image.bitmap.width;
        shown.height = image.bitmap.height;
        shown.getContext('bitmaprenderer').transferFromImageBitmap(image.bitmap);
        shown.setAttribute('role', 'img');
        shown.setAttribute('aria-label', description);
        top = image.top;
        card.dataset.picture = 'shown';
    } else {
        card.dataset.picture = 'pending';
        shown = new Image();
        shown.decoding = 'async';
        shown.alt = description;
        shown.addEventListener('load', () => { card.dataset.picture = 'shown'; }, { once: true });
        shown.addEventListener('error', () => { card.dataset.picture = 'none'; }, { once: true });
        shown.src = url;
    }
    box.append(shown);
    if (!arcs) return;
    const height = arcs.height - top;
    const at = (event) => {
        const rect = shown.getBoundingClientRect();
        const x = (event.clientX - rect.left) * arcs.width / rect.width;
        const y = (event.clientY - rect.top) * height / rect.height + top;
        return sectorAt(arcs, x, y);
    };
    shown.addEventListener('pointermove', (event) => {
        const index = at(event);
        setText(pointer, index < 0 ? '' : arcTitle(arcs, index));
    });
    shown.addEventListener('pointerleave', () => setText(pointer, ''));
}

// The title of arc `index`: the worker sends them as one text, a line each,
// which is split at the first look.
function arcTitle(arcs, index) {
    if (!arcs.titleList) arcs.titleList = arcs.titles.split('\n');
    return arcs.titleList[index];
}

// The arc under (x, y) in the picture's own units, or -1.
function sectorAt(arcs, x, y) {
    const g = arcs.geometry;
    for (let i = 0; i < arcs.count; ++i) {
        const dx = x - g[5 * i];
        const dy = y - g[5 * i + 1];
        if (Math.abs(Math.hypot(dx, dy) - g[5 * i + 2]) > arcs.halfWidth) continue;
        let angle = Math.atan2(dx, -dy);
        if (angle < g[5 * i + 3]) angle += 2 * Math.PI;
        if (angle <= g[5 * i + 4]) return i;
    }
    return -1;
}

function showLegend(card, report) {
    const list = field(card, 'legend');
    list.replaceChildren();
    const item = (colour, name, count, meaning) => {
        const li = document.createElement('li');
        const swatch = document.createElement('span');
        swatch.className = 'swatch';
        swatch.style.background = colour;
        const label = document.createElement('span');
        label.className = 'legend-name';
        label.textContent = count === null ? name : `${name} ${count}`;
        const note = document.createElement('span');
        note.className = 'legend-meaning';
        note.textContent = meaning;
        li.append(swatch, label, note);
        li.dataset.state = name;
        list.append(li);
    };
    // As the picture's legend: corruption in the file only where there is some.
    for (const state of report.disk.states)
        if (state.count > 0 || state.name !== 'corrupt in the image file')
            item(STATE_COLOURS[state.name] || '#000000', state.name, state.count, STATE_MEANINGS[state.name] || '');
    item(EMPTY_COLOUR, 'no sector', null, 'a gap on a short track, or a cylinder without a track');
}

function showExport(card, kind, extension, report, bytes) {
    const link = field(card, `${kind}-link`);
    const warnings = field(card, `${kind}-warnings`);
    const info = report[kind];
    const lines = [];
    if (info && info.warnings) lines.push(...info.warnings.lines);
    if (info && info.warnings && info.warnings.total > info.warnings.lines.length)
        lines.push(`… and ${info.warnings.total - info.warnings.lines.length} more lines`);
    if (info && info.error) lines.push(info.error);
    if (bytes) {
        const name = `${baseName(report.name)}.${extension}`;
        link.href = objectUrl(card, bytes);
        link.download = name;
        link.removeAttribute('aria-disabled');
        link.dataset.size = String(bytes.size);
        link.title = formatSize(bytes.size);
        cardFiles.get(card).files.push({ name, blob: bytes });
    } else {
        link.removeAttribute('href');
        link.setAttribute('aria-disabled', 'true');
        if (lines.length === 0) lines.push('not available for this file');
    }
    warnings.textContent = lines.join('\n');
    warnings.hidden = lines.length === 0;
}

// sectorexport's JSON Lines report of the file, the line its --report
// writes (web/shim.h says for which command line); of a merge,
// sectormerge's report. Not an export of the disk, so not in "download all".
function showReportLine(card, report, bytes, extension = 'jsonl') {
    const link = field(card, 'report-link');
    link.parentElement.hidden = !bytes;
    if (!bytes) return;
    link.href = objectUrl(card, bytes);
    link.download = `${baseName(report.name)}.${extension}`;
    link.title = formatSize(bytes.size);
}

function geometryText(g) {
    return `${plural(g.cylinders, 'cylinder')}, ${plural(g.heads, 'head')}, ` +
        `${plural(g.sectors, 'sector')} of ${g.sector_size} bytes`;
}

function showDisk(card, report) {
    const list = field(card, 'disk');
    list.replaceChildren();
    addTerm(list, 'File', `${report.name}, ${formatSize(report.size)}`);
    const forms = {
        normal: 'normal',
        'advanced-lzw': 'advanced compression (LZW)',
        'advanced-lzss-huffman': 'advanced compression (LZSS with Huffman coding)',
    };
    if (forms[report.form]) addTerm(list, 'Stored as', forms[report.form]);
    const disk = report.disk;
    if (!disk) return;
    addTerm(list, 'Tracks', String(disk.tracks));
    addTerm(list, 'Sectors', String(disk.sectors));
    if (disk.geometry) addTerm(list, 'Raw geometry', geometryText(disk.geometry));
    if (disk.damaged) addTerm(list, 'Damage', disk.damage);
    if (disk.trailing) addTerm(list, 'Trailing bytes', disk.note);
}

// The sector states of a disk as a phrase: "all good", or the counts.
function statesPhrase(disk) {
    const shown = disk.states.filter((state) => state.count > 0);
    if (shown.length === 0) return '';
    if (shown.length === 1 && shown[0].name === 'good') return disk.sectors === 1 ? ', good' : ', all good';
    return `: ${shown.map((state) => `${state.count} ${state.name}`).join(', ')}`;
}

// The one line of verdict at the top of a file's card.
function verdict(report) {
    if (report.too_large) return 'Too large: the programs read images of less than 2 GB.';
    if (report.out_of_memory) return 'Not enough memory to read this file.';
    if (report.size === 0) return 'Empty file: not a TeleDisk image.';
    if (report.form === 'none') return 'Not a TeleDisk image.';
    const disk = report.disk;
    const read = disk ? `${plural(disk.tracks, 'track')}, ${plural(disk.sectors, 'sector')}` : '';
    if (report.error) {
        // Every record read, but sectors corrupt in the image file.
        if (disk && disk.damaged && !disk.stopped)
            return `Damaged image: ${read} read, ${plural(disk.corrupt, 'sector')} corrupt in the image ` +
                `file${statesPhrase(disk)}; the downloads mark ` +
                `${disk.corrupt === 1 ? 'it as a data error' : 'them as data errors'} in IMD, HFE, D88 and EDSK.`;
        if (disk && disk.tracks > 0)
            return `Damaged image: ${read} read before the damage${statesPhrase(disk)}; ` +
                'the downloads hold what was read.';
        if (report.form !== 'normal' && report.header.length > 0)
            return 'Damaged image: its compressed stream breaks off before the first track.';
        if (report.header.length > 0) return 'Damaged image: its header reads, but no track does.';
        return 'Damaged image: nothing could be read.';
    }
    if (disk) return `Read ${read}${statesPhrase(disk)}.`;
    return 'Read.';
}

function showHeader(card, report) {
    const header = field(card, 'header');
    header.replaceChildren();
    for (const line of report.header) {
        const at = line.indexOf(': ');
        const term = at < 0 ? line : line.slice(0, at);
        let value = at < 0 ? '' : line.slice(at + 2);
        if (term === 'Drive type' && DRIVE_TYPES[report.drive_type]) value = DRIVE_TYPES[report.drive_type];
        addTerm(header, term, value);
    }
}

function commentDate(comment) {
    if (comment.calendar_date) return `Date: ${comment.calendar_date}`;
    return `Date: stored as ${comment.date}, which is no calendar date`;
}

function showReport(card, result) {
    const report = result.report;
    const outputs = result.outputs || {};
    card.dataset.state = report.error || report.too_large || report.out_of_memory ? 'error' : 'done';
    setText(field(card, 'message'), verdict(report));
    const errorLine = field(card, 'error');
    errorLine.textContent = report.error || '';
    errorLine.parentElement.hidden = !report.error;
    if (report.too_large || report.out_of_memory) return;
    card.querySelector('[data-section="downloads"]').hidden = false;
    showReportLine(card, report, outputs.report);
    const image = report.form !== 'none' && report.size !== 0;
    for (const { kind, extension } of EXPORTS) {
        card.querySelector(`[data-export="${kind}"]`).hidden = !image;
        if (image) showExport(card, kind, extension, report, outputs[kind]);
    }
    if (!image) return;
    // The rest in a task of its own, so that neither takes long.
    card.dataset.picture = 'pending';
    setTimeout(() => {
        if (card.isConnected) timed('sectortools: details', () => showDetails(card, result));
    }, 0);
}

// What is on the disk: the file system's line, then each file with its
// size and date, a download of its bytes, and the byte ranges that bad
// sectors held, as sectorfiles lists them.
function showFiles(card, report, blobs) {
    const section = card.querySelector('[data-section="files"]');
    const files = report.files;
    section.hidden = !files;
    if (!files) return;
    setText(field(card, 'files-system'), files.text);
    const list = field(card, 'files');
    list.replaceChildren();
    let damaged = 0;
    files.list.forEach((file, i) => {
        const item = document.createElement('li');
        const blob = blobs ? blobs[i] : null;
        if (blob) {
            const link = document.createElement('a');
            link.href = objectUrl(card, blob);
            link.download = file.name.split('/').pop();
            link.textContent = file.name;
            item.append(link);
        } else {
            item.append(document.createTextNode(file.directory ? `${file.name}/` : file.name));
        }
        const facts = [file.directory ? 'folder' : formatSize(file.size)];
        if (file.date) facts.push(file.date);
        if (file.deleted) facts.push('deleted');
        item.append(document.createTextNode(` (${facts.join(', ')})`));
        if (file.damaged || file.broken) {
            ++damaged;
            item.dataset.damaged = 'true';
            const mark = document.createElement('span');
            mark.className = 'damaged';
            mark.textContent = file.damaged ? ` damaged: ${file.damaged}` :
                ` broken: ${file.readable} of ${file.size} bytes readable`;
            item.append(mark);
        }
        list.append(item);
    });
    setText(field(card, 'files-count'),
            `(${files.list.length}${damaged > 0 ? `, ${damaged} damaged` : ''})`);
    const rest = field(card, 'files-damage');
    const lines = [...files.areas, ...files.problems.map((p) => `warning: ${p}`)];
    rest.hidden = lines.length === 0;
    setText(rest, lines.join('\n'));
}

// The picture and the details, below the verdict and the downloads.
function showDetails(card, result) {
    const report = result.report;
    const outputs = result.outputs || {};
    card.querySelector('.body').hidden = false;
    if (report.disk) showLegend(card, report);
    field(card, 'legend').hidden = !report.disk;
    showPicture(card, outputs.svg, result.arcs, result.image, report);
    showDisk(card, report);
    showHeader(card, report);
    showFiles(card, report, result.files);

    const comment = card.querySelector('[data-section="comment"]');
    if (report.comment) {
        setText(field(card, 'comment-date'), commentDate(report.comment));
        setText(field(card, 'comment-text'), report.comment.text);
        comment.hidden = false;
    } else {
        comment.hidden = true;
    }

    const lint = report.lint;
    setText(field(card, 'lint-count'),
            lint.error ? `(${plural(lint.total, 'line')}, then an error)` : `(${lint.total})`);
    setText(field(card, 'lint'), [linesText(lint), lint.error].filter(Boolean).join('\n') || 'None.');
    // sectorlint reads every sector header as followed by data, so it can
    // stop where the disk reads whole (at a sector stored without data).
    // The page reads it to the end-of-image header, where the image ends.
    const note = field(card, 'lint-note');
    note.hidden = !(lint.error && !report.error);
    note.textContent = note.hidden ? '' :
        'sectorlint reads every sector as stored with data (flags 0x10 and 0x20 and size codes of 8 and up ' +
        'have none), so it stopped where the disk itself still reads whole: see the picture and the downloads.';

    // sectorverify checks the CRCs the image file stores against its
    // contents: a mismatch is corruption in the image file; a sector the
    // original disk could not read (flag 0x02) is no mismatch.
    const verify = report.verify;
    let checked;
    if (verify.passed) checked = 'every CRC of the image file matches what it holds';
    else if (verify.error) checked = report.error ? 'stopped at the damage' : 'stopped where it could not read on';
    else
        checked = `${plural(verify.mismatches, 'mismatch', 'mismatches')}, ` +
            `${plural(verify.unexpanded, 'sector')} that cannot be expanded`;
    setText(field(card, 'verify-result'), `(${checked})`);
    field(card, 'verify').dataset.passed = String(verify.passed);
    const verifyText = [linesText(verify), verify.error].filter(Boolean).join('\n') ||
        'Every CRC of the image file matches what it holds.';
    // sectorverify's note on the bytes behind the end-of-image header.
    const trailing = report.disk && report.disk.note;
    setText(field(card, 'verify'), trailing ? `${verifyText}\n${trailing}` : verifyText);
}

// A merge's card: the verdict, sectormerge's line when it made none, the
// downloads and the account sectormerge prints.
function showMerged(card, result) {
    const report = result.report;
    const outputs = result.outputs || {};
    const disk = !report.error && report.disk;
    card.dataset.state = disk ? 'done' : 'error';
    setText(field(card, 'message'), report.out_of_memory ? 'Not enough memory to merge these files.'
        : disk ? `Merged ${plural(report.dumps.length, 'dump')} into ${plural(disk.tracks, 'track')}, ` +
            `${plural(disk.sectors, 'sector')}${statesPhrase(disk)}.` : 'Not merged.');
    const errorLine = field(card, 'error');
    errorLine.textContent = report.error || '';
    errorLine.parentElement.hidden = !report.error;
    if (!disk) return;
    card.querySelector('[data-section="downloads"]').hidden = false;
    showReportLine(card, report, outputs.report, 'json');
    for (const { kind, extension } of EXPORTS) showExport(card, kind, extension, report, outputs[kind]);
    card.querySelector('[data-section="account"]').hidden = false;
    setText(field(card, 'account'), linesText(report.account));
}

// A card for each group of dumps of one disk the worker found that has
// none yet; the cards of groups that are no more go.
function offerMerges(groups) {
    const wanted = new Map();
    for (const group of groups)
        if (group.members.every((id) => keptCards.has(id))) wanted.set(group.members.join(','), group);
    for (const [key, card] of mergedCards) if (!wanted.has(key)) dropCard(card);
    const results = document.getElementById('results');
    for (const [key, group] of wanted) {
        if (mergedCards.has(key) || dismissed.has(key)) continue;
        const card = document.getElementById('merged-card').content.firstElementChild.cloneNode(true);
        // The downloads of a file's card, the report being sectormerge's.
        const downloads = document.getElementById('file-card').content.querySelector('[data-section="downloads"]');
        card.querySelector('.error-note').after(downloads.cloneNode(true));
        setText(field(card, 'report-link'), 'Report (.json)');
        setText(card.querySelector('[data-export="report"] .note'), "every sector's provenance, as sectormerge " +
                '--report writes it');
        const names = group.members.map((id) => keptCards.get(id).querySelector('.file-name').textContent);
        setText(card.querySelector('.file-name'), `Merged: ${names.join(', ')}`);
        setText(card.querySelector('.file-size'), `dumps of one disk, ${plural(group.differing, 'differing sector')}`);
        const close = field(card, 'close');
        close.setAttribute('aria-label', `Close the merge of ${names.join(', ')}`);
        close.addEventListener('click', () => closeCard(card));
        card.dataset.dumps = key;
        cardFiles.set(card, { urls: [], files: [] });
        mergedCards.set(key, card);
        results.insertBefore(card, results.firstElementChild);
        queue.push({ id: nextId++, merge: group.members, name: `${baseName(names[0])}.merged`, card });
    }
}

function showFailure(card, text) {
    card.dataset.state = 'error';
    setText(field(card, 'message'), `This file could not be read: ${text}`);
}

// After a result: the card's verdict and downloads where they can be seen,
// and the verdict told to screen readers.
function announce(card) {
    const head = card.querySelector('.card-head');
    const downloads = card.querySelector('[data-section="downloads"]');
    const bottom = (downloads.hidden ? field(card, 'message') : downloads).getBoundingClientRect().bottom;
    if (head.getBoundingClientRect().top < 0 || bottom > window.innerHeight)
        head.scrollIntoView({ block: 'start' });
    setText(document.getElementById('announce'),
            `${card.querySelector('.file-name').textContent}: ${field(card, 'message').textContent}`);
    updateDownloadAll();
}

function startWorker() {
    document.body.dataset.reader = 'starting';
    worker = new Worker('worker.js');
    worker.onmessage = (event) => {
        if (event.data.ready) {
            document.body.dataset.reader = 'ready';
            return;
        }
        if (event.data.broken) {
            document.body.dataset.reader = 'broken';
            setText(document.getElementById('page-status'),
                    `This browser cannot run the page's reader: ${event.data.broken}`);
            return;
        }
        const job = current;
        if (!job || event.data.id !== job.id) return;
        current = null;
        const result = event.data.result;
        if (event.data.failure) {
            if (job.card) showFailure(job.card, event.data.failure);
            // The module cannot be trusted after a failure inside it.
            stopWorker();
        } else if (event.data.groups) {
            offerMerges(event.data.groups);
        } else if (!job.card.isConnected) {
            // Closed while it was read: its disk goes too.
            if (result.kept) worker.postMessage({ release: job.id });
        } else if (job.merge) {
            timed('sectortools: merge', () => showMerged(job.card, result));
        } else {
            timed('sectortools: result', () => showReport(job.card, result));
            if (result.kept) {
                keptCards.set(job.id, job.card);
                regroup = true;
            }
        }
        if (job.card && job.card.isConnected) announce(job.card);
        next();
    };
    worker.onerror = (event) => {
        event.preventDefault();
        const job = current;
        current = null;
        stopWorker();
        if (job && job.card && job.card.isConnected) {
            showFailure(job.card, event.message || 'the reader stopped');
            announce(job.card);
        }
        next();
    };
}

// The worker gone, with the disks it kept: their files are merged no more.
function stopWorker() {
    worker.terminate();
    worker = null;
    keptCards.clear();
}

function updatePageStatus() {
    const jobs = current ? [current, ...queue] : queue;
    const reading = jobs.filter((job) => job.file).length;
    setText(document.getElementById('page-status'), reading > 0 ? `Reading ${plural(reading, 'file')}…`
        : jobs.some((job) => job.merge) ? 'Merging…' : '');
    document.body.dataset.busy = String(jobs.length > 0);
}

function next() {
    // Once every file is read: which of them are dumps of one disk.
    if (!current && queue.length === 0 && regroup) {
        regroup = false;
        if (keptCards.size > 1) queue.push({ id: nextId++, group: true });
    }
    // A merge whose dumps closed meanwhile is not made.
    while (!current && queue.length > 0 && queue[0].merge && !queue[0].merge.every((id) => keptCards.has(id)))
        dropCard(queue[0].card);
    if (!current && queue.length > 0) {
        if (!worker) startWorker();
        current = queue.shift();
        const { id, file, group, merge, name, card } = current;
        if (card) {
            setText(field(card, 'message'), merge ? 'Merging…' : 'Reading…');
            card.dataset.state = 'reading';
        }
        worker.postMessage(group ? { id, group: [...keptCards.keys()] } : merge ? { id, merge, name } : { id, file });
    }
    updatePageStatus();
}

// A card taken off the page: its object URLs are revoked and its files
// dropped, so their memory goes; a job of it still waiting is not done.
function dropCard(card) {
    const held = cardFiles.get(card);
    if (held) for (const url of held.urls) URL.revokeObjectURL(url);
    cardFiles.delete(card);
    if (card.dataset.dumps) mergedCards.delete(card.dataset.dumps);
    const waiting = queue.findIndex((job) => job.card === card);
    if (waiting >= 0) queue.splice(waiting, 1);
    card.remove();
}

// Closing a card: as dropCard, and the worker releases the disk it kept
// for it, whose merges go as well; a closed merge is not offered again.
function closeCard(card) {
    for (const [id, kept] of keptCards) {
        if (kept !== card) continue;
        keptCards.delete(id);
        worker.postMessage({ release: id });
        for (const [key, merged] of mergedCards) if (key.split(',').includes(String(id))) dropCard(merged);
        regroup = true;
    }
    if (card.dataset.dumps) dismissed.add(card.dataset.dumps);
    const following = card.nextElementSibling || card.previousElementSibling;
    dropCard(card);
    const focus = following && following.isConnected ? following.querySelector('.close')
        : document.querySelector('#results .close') || document.getElementById('files');
    if (focus) focus.focus();
    next();
    updateDownloadAll();
}

function addFiles(files) {
    const results = document.getElementById('results');
    const template = document.getElementById('file-card');
    // The newest files go to the top, in the order they were given.
    const first = results.firstElementChild;
    for (const file of files) {
        const card = template.content.firstElementChild.cloneNode(true);
        setText(card.querySelector('.file-name'), file.name);
        setText(card.querySelector('.file-size'), formatSize(file.size));
        const close = field(card, 'close');
        close.setAttribute('aria-label', `Close ${file.name}`);
        close.addEventListener('click', () => closeCard(card));
        cardFiles.set(card, { urls: [], files: [] });
        results.insertBefore(card, first);
        queue.push({ id: nextId++, file, card });
    }
    next();
}

// A file's name as a zip entry that every extractor keeps inside its
// folder: the parts between slashes and backslashes joined by `_`, with no
// `.` or `..` part, no run of dots and nothing before the first part, so
// `..\..\evil.ima` is `evil.ima` and `a/b.ima` is `a_b.ima`.
function safeEntryName(name) {
    const parts = name.split(/[\\/]+/).filter((part) => part !== '' && part !== '.' && part !== '..');
    const joined = parts.join('_').replace(/\.{2,}/g, '.');
    return joined === '' || joined === '.' ? 'file' : joined;
}

// The files of "download all": every export of every card, each under a
// safe name (safeEntryName) no other file of the zip has.
function allFiles() {
    const taken = new Set();
    const files = [];
    for (const card of document.querySelectorAll('#results > article')) {
        const held = cardFiles.get(card);
        if (!held) continue;
        for (const file of held.files) {
            const safe = safeEntryName(file.name);
            let name = safe;
            for (let n = 2; taken.has(name.toLowerCase()); ++n) name = safe.replace(/(\.[^.]*)$/, ` (${n})$1`);
            taken.add(name.toLowerCase());
            files.push({ name, blob: file.blob });
        }
    }
    return files;
}

function updateDownloadAll() {
    const files = allFiles();
    const button = document.getElementById('download-all');
    button.disabled = files.length === 0;
    const bytes = files.reduce((sum, file) => sum + file.blob.size, 0);
    setText(document.getElementById('download-all-note'),
            files.length === 0 ? '' : `${plural(files.length, 'file')}, ${formatSize(bytes)}`);
}

let zipUrl = null;

// The zip is made in its own worker, so that a large one never blocks the
// page; it reads the cards' files (blobs, not copied to send).
function downloadAll() {
    const files = allFiles();
    if (files.length === 0) return;
    const button = document.getElementById('download-all');
    button.disabled = true;
    const note = document.getElementById('download-all-note');
    setText(note, 'Making the zip…');
    const zipper = new Worker('zipper.js');
    zipper.onmessage = (event) => {
        zipper.terminate();
        updateDownloadAll();
        if (event.data.failure) {
            setText(note, `The zip could not be made: ${event.data.failure}`);
            return;
        }
        if (zipUrl) URL.revokeObjectURL(zipUrl);
        zipUrl = URL.createObjectURL(new Blob([event.data.zip], { type: 'application/zip' }));
        const link = document.createElement('a');
        link.href = zipUrl;
        link.download = 'sectortools-exports.zip';
        document.body.append(link);
        link.click();
        link.remove();
    };
    zipper.postMessage({ files });
}

document.addEventListener('DOMContentLoaded', () => {
    const input = document.getElementById('files');
    input.addEventListener('change', () => {
        addFiles(Array.from(input.files));
        input.value = '';
    });
    document.getElementById('download-all').addEventListener('click', downloadAll);
    const drop = document.getElementById('drop');
    for (const type of ['dragenter', 'dragover'])
        document.addEventListener(type, (event) => {
            event.preventDefault();
            drop.classList.add('over');
        });
    document.addEventListener('dragleave', (event) => {
        if (event.relatedTarget === null) drop.classList.remove('over');
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        drop.classList.remove('over');
        if (event.dataTransfer) addFiles(Array.from(event.dataTransfer.files));
    });
    updatePageStatus();
    startWorker();
});
