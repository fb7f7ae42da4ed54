// The page: takes dropped or chosen files, hands each to the worker in turn
// and shows what comes back. All reading happens in worker.js.
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';

const queue = [];
let worker = null;
let current = null; // the job the worker has, or null
let nextId = 1;

function formatSize(bytes) {
    if (bytes < 1024) return `${bytes} bytes`;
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

// The picture comes from the library's own SVG writer. It is parsed into an
// inert template (nothing in it loads or runs; the page's policy allows no
// inline script either) and only its <svg> element is shown. It goes in
// one task after the text, so that the text of a large disk shows at once.
function showPicture(card, svgBytes, error) {
    const box = field(card, 'picture');
    box.replaceChildren();
    box.hidden = !svgBytes && !error;
    card.dataset.picture = svgBytes ? 'pending' : 'none';
    if (!svgBytes) {
        // The picture would pass the size limit: sectormap's line instead.
        if (error) box.textContent = error;
        return;
    }
    setTimeout(() => {
        const template = document.createElement('template');
        template.innerHTML = new TextDecoder().decode(svgBytes);
        const root = template.content.querySelector('svg');
        if (root && root.namespaceURI === SVG_NS) box.append(root);
        else box.hidden = true;
        card.dataset.picture = box.hidden ? 'none' : 'shown';
    }, 0);
}

function showExport(card, kind, report, bytes) {
    const link = field(card, `${kind}-link`);
    const warnings = field(card, `${kind}-warnings`);
    const info = report[kind];
    const lines = [];
    if (info && info.warnings) lines.push(...info.warnings.lines);
    if (info && info.warnings && info.warnings.total > info.warnings.lines.length)
        lines.push(`… and ${info.warnings.total - info.warnings.lines.length} more lines`);
    if (info && info.error) lines.push(info.error);
    if (bytes) {
        const extension = kind === 'raw' ? 'ima' : 'imd';
        link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
        link.download = `${baseName(report.name)}.${extension}`;
        link.removeAttribute('aria-disabled');
        link.dataset.size = String(bytes.byteLength);
        link.title = formatSize(bytes.byteLength);
    } else {
        link.removeAttribute('href');
        link.setAttribute('aria-disabled', 'true');
        if (lines.length === 0) lines.push('not available for this file');
    }
    warnings.textContent = lines.join('\n');
    warnings.hidden = lines.length === 0;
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
    if (disk.geometry)
        addTerm(list, 'Raw geometry',
                `${disk.geometry.cylinders} cylinders, ${disk.geometry.heads} heads, ` +
                `${disk.geometry.sectors} sectors of ${disk.geometry.sector_size} bytes`);
    const states = disk.states.filter((state) => state.count > 0)
        .map((state) => `${state.name} ${state.count}`).join(', ');
    if (states) addTerm(list, 'Sector states', states);
    if (disk.damaged) addTerm(list, 'Damage', disk.damage);
}

// The one-line summary at the top of a file's card.
function summary(report) {
    if (report.too_large) return 'Too large: the programs read images of less than 2 GB.';
    if (report.out_of_memory) return 'Not enough memory to read this file.';
    if (report.size === 0) return 'Empty file: not a TeleDisk image.';
    if (report.form === 'none') return 'Not a TeleDisk image.';
    if (report.error) {
        if (report.disk && report.disk.tracks > 0)
            return `Damaged image: showing the ${report.disk.tracks} tracks read before the damage.`;
        return 'Damaged image: nothing could be read.';
    }
    if (report.disk) return `Read ${report.disk.tracks} tracks, ${report.disk.sectors} sectors.`;
    return 'Read.';
}

function showReport(card, result) {
    const report = result.report;
    const outputs = result.outputs || {};
    card.dataset.state = report.error || report.too_large || report.out_of_memory ? 'error' : 'done';
    setText(field(card, 'message'), summary(report));
    const errorLine = field(card, 'error');
    errorLine.textContent = report.error || '';
    errorLine.hidden = !report.error;
    if (report.too_large || report.out_of_memory || report.form === 'none' || report.size === 0) return;

    card.querySelector('.body').hidden = false;
    showPicture(card, outputs.svg, report.picture && report.picture.error);
    showDisk(card, report);

    const header = field(card, 'header');
    header.replaceChildren();
    for (const line of report.header) {
        const at = line.indexOf(': ');
        addTerm(header, at < 0 ? line : line.slice(0, at), at < 0 ? '' : line.slice(at + 2));
    }

    const comment = card.querySelector('[data-section="comment"]');
    if (report.comment) {
        setText(field(card, 'comment-date'), `Date: ${report.comment.date}`);
        setText(field(card, 'comment-text'), report.comment.text);
        comment.hidden = false;
    } else {
        comment.hidden = true;
    }

    const lint = report.lint;
    setText(field(card, 'lint-count'), lint.error ? `(${lint.total} lines, then an error)` : `(${lint.total})`);
    setText(field(card, 'lint'), [linesText(lint), lint.error].filter(Boolean).join('\n') || 'None.');
    // sectorlint reads every sector header as followed by data and reads on
    // to the end of the file, so it can stop where the disk reads whole (at
    // a sector stored without data, or behind the end-of-image header).
    const note = field(card, 'lint-note');
    note.hidden = !(lint.error && !report.error);
    note.textContent = note.hidden ? '' :
        'sectorlint reads every sector as stored with data (flags 0x10 and 0x20 and size codes of 8 and up ' +
        'have none) and reads on behind the end-of-image header, so it stopped where the disk itself still ' +
        'reads whole: see the picture and the downloads.';

    const verify = report.verify;
    let verdict;
    if (verify.passed) verdict = 'every CRC matches';
    else if (verify.error) verdict = report.error ? 'stopped at the damage' : 'stopped where it could not read on';
    else verdict = `${verify.mismatches} mismatches, ${verify.unexpanded} sectors that cannot be expanded`;
    setText(field(card, 'verify-result'), `(${verdict})`);
    field(card, 'verify').dataset.passed = String(verify.passed);
    setText(field(card, 'verify'), [linesText(verify), verify.error].filter(Boolean).join('\n') ||
            'Every CRC matches.');

    showExport(card, 'raw', report, outputs.raw);
    showExport(card, 'imd', report, outputs.imd);
}

function showFailure(card, text) {
    card.dataset.state = 'error';
    setText(field(card, 'message'), `This file could not be read: ${text}`);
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
        if (event.data.failure) {
            showFailure(job.card, event.data.failure);
            // The module cannot be trusted after a failure inside it.
            worker.terminate();
            worker = null;
        } else {
            showReport(job.card, event.data.result);
        }
        next();
    };
    worker.onerror = (event) => {
        event.preventDefault();
        const job = current;
        current = null;
        worker.terminate();
        worker = null;
        if (job) showFailure(job.card, event.message || 'the reader stopped');
        next();
    };
}

function updatePageStatus() {
    const waiting = queue.length + (current ? 1 : 0);
    setText(document.getElementById('page-status'),
            waiting === 0 ? '' : `Reading ${waiting} file${waiting === 1 ? '' : 's'}…`);
    document.body.dataset.busy = String(waiting > 0);
}

function next() {
    if (!current && queue.length > 0) {
        if (!worker) startWorker();
        current = queue.shift();
        setText(field(current.card, 'message'), 'Reading…');
        current.card.dataset.state = 'reading';
        worker.postMessage({ id: current.id, file: current.file });
    }
    updatePageStatus();
}

function addFiles(files) {
    const results = document.getElementById('results');
    const template = document.getElementById('file-card');
    for (const file of files) {
        const card = template.content.firstElementChild.cloneNode(true);
        setText(card.querySelector('.file-name'), file.name);
        setText(card.querySelector('.file-size'), formatSize(file.size));
        results.append(card);
        queue.push({ id: nextId++, file, card });
    }
    next();
}

document.addEventListener('DOMContentLoaded', () => {
    const input = document.getElementById('files');
    input.addEventListener('change', () => {
        addFiles(Array.from(input.files));
        input.value = '';
    });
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
