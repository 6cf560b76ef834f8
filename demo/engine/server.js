// Tovrek's demo engine: a small stand-in for the real engine, so that every part of the shell can be seen at work.
// Node.js 18 or later, no packages.
//
//   PORT                     the loopback port to serve on (the shell sets it)
//   GS_DATA_DIR, GS_OUTPUT_DIR, XDG_DATA_HOME, HOME
//                            the data folder: GS_DATA_DIR, else GS_OUTPUT_DIR, else $XDG_DATA_HOME/tovrek (when
//                            absolute), else $HOME/.local/share/tovrek; on macOS the last two are
//                            $HOME/Library/Application Support/tovrek. The engine record engine.json goes there.
//   DEMO_IMAGE_SECONDS       how long a simulated image generation runs; default 10
//   DEMO_FOLLOW_ON_SECONDS   how long the follow-on work after an image runs; default 6
//
// GET  /api/version   {"version":…,"pid":…,"jobs":{"processingImage":N,"followOn":M,"safeToRestart":bool}}
// POST /api/generate  starts a simulated paid generation; 409 while one runs
// GET  /              the demo page

'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const VERSION = '1.0.0-demo';
// The running Tovrek's version, from the bundle's description of itself: the shell starts the engine in
// lib/tovrek/resources/app, two folders below lib/tovrek/bundle.json. Read once: an update restarts the engine too.
const SHELL_VERSION = (() => {
    try {
        const description = JSON.parse(fs.readFileSync(path.join(process.cwd(), '..', '..', 'bundle.json'), 'utf8'));
        return typeof description.version === 'string' ? description.version : null;
    } catch (error) {
        return null;
    }
})();
const imageSeconds = Number(process.env.DEMO_IMAGE_SECONDS || 10);
const followOnSeconds = Number(process.env.DEMO_FOLLOW_ON_SECONDS || 6);

const jobs = { processingImage: 0, followOn: 0 };

function say(text) {
    console.log(text);
}

function dataFolder() {
    const env = process.env;
    if (env.GS_DATA_DIR)
        return env.GS_DATA_DIR;
    if (env.GS_OUTPUT_DIR)
        return env.GS_OUTPUT_DIR;
    if (process.platform === 'darwin')
        return env.HOME ? path.join(env.HOME, 'Library', 'Application Support', 'tovrek') : null;
    // A relative XDG_DATA_HOME is not valid and is ignored.
    if (env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME))
        return path.join(env.XDG_DATA_HOME, 'tovrek');
    if (env.HOME)
        return path.join(env.HOME, '.local', 'share', 'tovrek');
    return null;
}

// Written whole and renamed into place, so a reader never sees half a record.
function writeEngineRecord(port) {
    const folder = dataFolder();
    if (!folder) {
        console.error('no data folder: set GS_DATA_DIR, GS_OUTPUT_DIR, XDG_DATA_HOME or HOME');
        return;
    }
    fs.mkdirSync(folder, { recursive: true });
    const record = JSON.stringify({ pid: process.pid, port: port, startedAt: new Date().toISOString() });
    const temporary = path.join(folder, 'engine.json.' + process.pid + '.tmp');
    fs.writeFileSync(temporary, record + '\n');
    fs.renameSync(temporary, path.join(folder, 'engine.json'));
    say('engine record written to ' + path.join(folder, 'engine.json'));
}

function status() {
    return {
        version: VERSION,
        shellVersion: SHELL_VERSION,
        pid: process.pid,
        jobs: {
            processingImage: jobs.processingImage,
            followOn: jobs.followOn,
            safeToRestart: jobs.processingImage === 0 && jobs.followOn === 0,
        },
    };
}

function generate() {
    if (jobs.processingImage > 0 || jobs.followOn > 0)
        return false;
    jobs.processingImage = 1;
    say('generating an image (paid) for ' + imageSeconds + ' s');
    setTimeout(() => {
        jobs.processingImage = 0;
        jobs.followOn = 1;
        say('image landed; follow-on work for ' + followOnSeconds + ' s');
        setTimeout(() => {
            jobs.followOn = 0;
            say('follow-on work done');
        }, followOnSeconds * 1000);
    }, imageSeconds * 1000);
    return true;
}

function send(response, code, type, body) {
    response.writeHead(code, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    response.end(body);
}

function handle(request, response) {
    const url = request.url.split('?')[0];
    if (request.method === 'GET' && url === '/api/version')
        return send(response, 200, 'application/json', JSON.stringify(status()));
    if (request.method === 'POST' && url === '/api/generate') {
        const started = generate();
        return send(response, started ? 202 : 409, 'application/json', JSON.stringify(status()));
    }
    if (request.method === 'GET' && (url === '/' || url === '/index.html'))
        return send(response, 200, 'text/html; charset=utf-8', PAGE);
    send(response, 404, 'text/plain; charset=utf-8', 'not found\n');
}

const PAGE = `<!doctype html>
<html lang="en" style="background-color: #141412">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tovrek</title>
<style>
:root {
    --bg: #141412;
    --ink: #F2F2ED;
    --sec: #A3A39B;
    --spot: #B4E33D;
    --line: #2A2A27;
}
html, body {
    margin: 0;
    min-height: 100%;
    background: var(--bg);
    color: var(--ink);
    font-family: 'Instrument Sans', -apple-system, BlinkMacSystemFont, 'Helvetica Neue', sans-serif;
}
main {
    max-width: 640px;
    margin: 0 auto;
    padding: 40px 32px;
    display: flex;
    flex-direction: column;
    gap: 20px;
}
header { display: flex; align-items: center; gap: 14px; }
h1 { margin: 0; font-size: 22px; font-weight: 600; letter-spacing: 0.01em; }
h2 { margin: 0 0 10px; font-size: 13px; font-weight: 600; color: var(--sec); text-transform: uppercase; letter-spacing: 0.08em; }
section { border: 1px solid var(--line); border-radius: 10px; padding: 18px 20px; }
p { margin: 0; color: var(--sec); line-height: 1.5; }
.mark { width: 28px; height: 28px; display: grid; grid-template-columns: repeat(3, 1fr); gap: 2px; }
.mark span { border-radius: 2px; background: var(--line); }
.mark span:nth-child(5) { background: var(--spot); }
.row { display: flex; align-items: center; gap: 12px; flex-wrap: wrap; margin-top: 12px; }
button {
    font: inherit;
    font-size: 14px;
    color: var(--bg);
    background: var(--spot);
    border: 0;
    border-radius: 7px;
    padding: 8px 14px;
    cursor: pointer;
}
button.quiet { color: var(--ink); background: transparent; border: 1px solid var(--line); }
button:disabled { opacity: 0.4; cursor: default; }
a { color: var(--spot); }
.state { font-variant-numeric: tabular-nums; color: var(--ink); }
#update-progress { width: 100%; margin-top: 10px; accent-color: var(--spot); }
#update-progress[hidden] { display: none; }
#quit-banner {
    display: none;
    border-color: var(--spot);
    color: var(--ink);
}
#quit-banner.shown { display: block; }
@media print {
    :root { --bg: #fff; --ink: #000; --sec: #333; --line: #ccc; }
    button { display: none; }
}
</style>
</head>
<body>
<main>
    <header>
        <div class="mark" aria-hidden="true"><span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span><span></span></div>
        <h1>Tovrek</h1>
        <span class="state" id="running-version"></span>
    </header>

    <!-- Shown while the shell holds a quit back until follow-on work ends (window.__tovrekQuit.waiting). -->
    <section id="quit-banner" role="status">
        <p>Tovrek will close as soon as the work after your image has finished.</p>
    </section>

    <!-- Paid generation: the shell will not quit while an image is being made. -->
    <section id="generate">
        <h2>Image</h2>
        <p>Generating an image is paid work. While it runs, quitting asks first; while the follow-on work runs,
        quitting waits for it.</p>
        <div class="row">
            <button id="generate-button" type="button">Generate image</button>
            <span class="state" id="job-state">Idle</span>
        </div>
    </section>

    <!-- Updates: the shell pushes its update state; the two buttons call its commands. -->
    <section id="updates">
        <h2>Updates</h2>
        <p class="state" id="update-state">No check yet.</p>
        <p class="state" id="update-undone" hidden></p>
        <progress id="update-progress" hidden></progress>
        <div class="row">
            <button class="quiet" id="check-button" type="button">Check for updates</button>
            <button id="restart-button" type="button" disabled>Restart to update</button>
        </div>
        <p id="update-error" role="alert"></p>
    </section>

    <!-- Printing and links: the page prints itself; links to the web open in the browser. -->
    <section id="more">
        <h2>More</h2>
        <div class="row">
            <button class="quiet" id="print-button" type="button">Print</button>
            <a href="https://example.com/" id="external-link">Open example.com in the browser</a>
        </div>
    </section>

    <p>Engine <span class="state" id="engine-version"></span>, process <span class="state" id="engine-pid"></span>.</p>
</main>
<script>
(function () {
    'use strict';
    const byId = (id) => document.getElementById(id);

    // The shell's commands, when this page runs inside it; in a plain browser they are missing.
    function invoke(name) {
        if (window.__tovrek && typeof window.__tovrek.invoke === 'function')
            return window.__tovrek.invoke(name);
        return Promise.reject('not running inside Tovrek');
    }

    async function refreshJobs() {
        try {
            const answer = await fetch('/api/version', { cache: 'no-store' });
            const status = await answer.json();
            const jobs = status.jobs;
            byId('engine-version').textContent = status.version;
            byId('running-version').textContent = status.shellVersion ? 'Version ' + status.shellVersion : '';
            byId('engine-pid').textContent = String(status.pid);
            let text = 'Idle';
            if (jobs.processingImage > 0)
                text = 'Generating image…';
            else if (jobs.followOn > 0)
                text = 'Image ready; finishing follow-on work…';
            byId('job-state').textContent = text;
            byId('generate-button').disabled = !jobs.safeToRestart;
        } catch (error) {
            byId('job-state').textContent = 'Engine not answering';
        }
    }

    byId('generate-button').addEventListener('click', async () => {
        byId('generate-button').disabled = true;
        await fetch('/api/generate', { method: 'POST' }).catch(() => {});
        refreshJobs();
    });

    function showUpdate() {
        const update = window.__tovrekUpdate;
        if (!update)
            return;
        let text = 'No check yet.';
        const last = update.lastCheck;
        if (update.installing)
            text = 'Installing version ' + update.installing + '… Tovrek restarts into it when the install is done.';
        else if (update.ready)
            text = 'Version ' + update.version + ' is ready to install.';
        else if (last && last.outcome === 'downloading')
            text = 'Downloading an update…';
        else if (update.waiting && update.waiting.reason === 'metered')
            text = 'Version ' + update.waiting.version + ' is available. It downloads once the connection is not '
                + 'metered, or now if you check for updates.';
        else if (last && last.outcome === 'current')
            text = 'Tovrek is up to date.';
        else if (last && last.outcome === 'unreachable')
            text = 'The update server could not be reached.';
        if (update.required)
            text += ' This update is required.';
        if (last && !update.installing)
            text += ' Last checked ' + new Date(last.at).toLocaleString() + '.';
        byId('update-state').textContent = text;
        const undone = byId('update-undone');
        undone.hidden = !update.undone;
        undone.textContent = update.undone ? 'The update to version ' + update.undone
            + ' did not start, so Tovrek went back to the version it had before.' : '';
        byId('restart-button').disabled = !update.ready || Boolean(update.installing);
        showDownload(Boolean(last && last.outcome === 'downloading'), update.progress);
    }

    // A bar while an update downloads: filled by bytes done of the total, moving without a value until the
    // server has said the size (or before the first report).
    function showDownload(downloading, progress) {
        const bar = byId('update-progress');
        bar.hidden = !downloading;
        if (!downloading)
            return;
        if (progress && typeof progress.total === 'number' && progress.total > 0) {
            bar.max = progress.total;
            bar.value = Math.min(progress.done, progress.total);
            bar.title = Math.round(100 * bar.value / bar.max) + '%';
        } else {
            bar.removeAttribute('value');
            bar.title = '';
        }
    }
    window.addEventListener('tovrek-update', showUpdate);

    function showQuit() {
        const quit = window.__tovrekQuit;
        byId('quit-banner').classList.toggle('shown', Boolean(quit && quit.waiting));
    }
    window.addEventListener('tovrek-quit', showQuit);

    function reportFailure(reason) {
        byId('update-error').textContent = typeof reason === 'string' ? reason : String(reason);
    }
    byId('check-button').addEventListener('click', () => {
        reportFailure('');
        invoke('tovrek_check_update').catch(reportFailure);
    });
    byId('restart-button').addEventListener('click', () => {
        reportFailure('');
        invoke('tovrek_restart_to_update').catch(reportFailure);
    });
    byId('print-button').addEventListener('click', () => {
        invoke('print_window').catch(() => window.print());
    });

    showUpdate();
    showQuit();
    refreshJobs();
    setInterval(refreshJobs, 500);
})();
</script>
</body>
</html>
`;

const port = Number(process.env.PORT);
if (!Number.isInteger(port) || port < 1 || port > 65535) {
    console.error('PORT must be a port number, not ' + JSON.stringify(process.env.PORT));
    process.exit(2);
}

const server = http.createServer(handle);
server.on('error', (error) => {
    console.error('could not serve on 127.0.0.1:' + port + ': ' + error.message);
    process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
    say('Tovrek demo engine ' + VERSION + ' listening on http://127.0.0.1:' + port + '/');
    writeEngineRecord(port);
});

function end(signal) {
    say('stopping on ' + signal);
    server.close();
    server.closeAllConnections && server.closeAllConnections();
    process.exit(0);
}
process.on('SIGTERM', () => end('SIGTERM'));
process.on('SIGINT', () => end('SIGINT'));
