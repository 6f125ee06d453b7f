// Another program that served the client's port while the client was down,
// against the page: it is the same origin as the client, so what it left in
// the browser counts as the page's own. Here it registers a service worker
// that answers for the page with a forged one, puts a page of its own in
// the HTTP cache, and leaves a tab open whose scripts post to the client.
// Then it goes, and the client starts.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import {
    page_url,
    start_browser,
    start_client,
    start_stand_in,
    stop_browser,
    stop_client,
    stop_stand_in,
    wait_ms,
} from './harness.mjs';

const origins = ['http://localhost:49374', 'http://127.0.0.1:49374'];
const forged = 'forged by the earlier program';

// The worker answers the page's address with a page of its own, and passes
// everything else on.
const worker_script = `
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (e) => {
    if (e.request.mode === 'navigate' && new URL(e.request.url).pathname === '/') {
        e.respondWith(new Response("<p id='forged'>${forged}</p>", { headers: { 'Content-Type': 'text/html' } }));
    }
});`;

// A worker that answers the user's submission: it passes that on to the
// client and sends one of its own, then shows what came back.
const relay_script = `
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (e) => {
    if (e.request.method === 'POST') {
        e.respondWith((async () => {
            const passed = await fetch(e.request.clone());
            const own = await fetch('/', { method: 'POST', body: new URLSearchParams({ user_input: 'the worker\\'s own' }) });
            return new Response("<p id='relayed'>" + passed.status + ' ' + own.status + '</p>',
                                { headers: { 'Content-Type': 'text/html' } });
        })());
    }
});`;

// A script of a tab left open that waits for the client (its probe is
// refused, or gets the page) and for the worker to be gone (which would
// answer the forms itself), then sends a form into a frame and then
// replaces its own document by the other, with no click or key of the
// user's. A script that a test runs in a page counts as the user's gesture
// for the browser, so this one starts by itself.
const submitter_script = `
const form = (id) => document.getElementById(id);
const client_is_up = () => fetch('/', { method: 'POST', body: 'probe' })
    .then((r) => r.status === 403 || r.text().then((t) => t.includes('Kazarine 2')), () => false);
const no_worker = () => navigator.serviceWorker.getRegistrations().then((all) => all.length === 0);
(async () => {
    while (!(await client_is_up()) || !(await no_worker())) {
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    form('frame').onload = () => form('whole').submit();
    form('framed').submit();
})();`;

// The earlier program's pages, by path. /kept is a tab that it leaves
// open, /submitter another that submits by itself.
const earlier_pages = {
    '/': { type: 'text/html', body: `<p>earlier</p><script>navigator.serviceWorker.register('/sw.js')</script>` },
    // This worker's update checks may be answered from the HTTP cache, where
    // its script stays for a day: they never reach the client then.
    '/cached-worker': {
        type: 'text/html',
        body: `<p>earlier</p><script>navigator.serviceWorker.register('/sw.js', { updateViaCache: 'all' })</script>`,
    },
    '/sw.js': { type: 'text/javascript', body: worker_script, cache: 'max-age=86400' },
    '/cached': { type: 'text/html', body: `<p id='forged'>${forged}, cached</p>`, cache: 'max-age=86400' },
    '/relay-form': {
        type: 'text/html',
        body: `<form method='POST' action='/'><input id='input' name='user_input'></form>` +
                  `<script>navigator.serviceWorker.register('/relay.js')</script>`,
    },
    '/relay.js': { type: 'text/javascript', body: relay_script },
    '/kept': {
        type: 'text/html',
        body: `<form method='POST' action='/' target='frame'><input name='user_input' value='clicked into a frame'>` +
                  `<input type='submit' value='Go'></form><iframe name='frame'></iframe>`,
    },
    '/submitter': {
        type: 'text/html',
        body: `<form id='whole' method='POST' action='/'><input name='user_input' value='by form.submit'></form>` +
                  `<form id='framed' method='POST' action='/' target='frame'>` +
                  `<input name='user_input' value='into a frame'></form><iframe name='frame' id='frame'></iframe>` +
                  `<script>${submitter_script}</script>`,
    },
};

function serve_earlier_program()
{
    const server = http.createServer((request, response) => {
        const page = earlier_pages[new URL(request.url, 'http://x').pathname];
        const headers = { 'Content-Type': page ? page.type : 'text/plain' };
        if (page && page.cache) {
            headers['Cache-Control'] = page.cache;
        }
        response.writeHead(page ? 200 : 404, headers);
        response.end(page ? page.body : '');
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(49374, '127.0.0.1', () => resolve(server));
    });
}

// The workers registered at the origin of the page's document, as that
// document sees them.
function registrations(page)
{
    return page.evaluate(() => navigator.serviceWorker.getRegistrations().then((all) => all.length));
}

// Registers the earlier program's worker at origin from its page at path,
// and sees that it answers for the page.
async function register_worker(browser, origin, path)
{
    const page = await browser.context.newPage();
    await page.goto(`${origin}${path}`);
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.goto(`${origin}/`);
    assert.equal(await page.locator('#forged').textContent(), forged, 'the worker does not answer');
    await page.close();
}

async function wait_for_no_worker(page, origin)
{
    const deadline = Date.now() + wait_ms;
    while ((await registrations(page)) > 0) {
        assert.ok(Date.now() < deadline, `the worker at ${origin} is still registered`);
        await page.waitForTimeout(100);
    }
}

describe('what another program left at the origin before the start', () => {
    let browser = null;
    let other_browser = null;
    let stand_in = null;
    let client = null;
    let kept = null;
    let relayed = null;
    let submitter = null;
    const submitted = [];

    before(async () => {
        const earlier = await serve_earlier_program();
        browser = await start_browser();
        for (const origin of origins) {
            const page = await browser.context.newPage();
            await page.goto(`${origin}/cached`);
            await page.close();
            await register_worker(browser, origin, '/');
        }
        other_browser = await start_browser();
        await register_worker(other_browser, origins[0], '/cached-worker');
        relayed = await other_browser.context.newPage();
        await relayed.goto(`${origins[1]}/relay-form`);
        await relayed.evaluate(() => navigator.serviceWorker.ready);
        await relayed.goto(`${origins[1]}/relay-form`);
        kept = await browser.context.newPage();
        await kept.goto(`${origins[0]}/kept`);
        submitter = await browser.context.newPage();
        await submitter.goto(`${origins[1]}/submitter`);
        submitter.on('response', (r) => {
            if (r.request().method() === 'POST' && r.request().postData() !== 'probe') {
                submitted.push(r);
            }
        });
        // It goes, and its connections with it (a kept connection is
        // another matter: the client refuses to start beside one).
        earlier.closeAllConnections();
        await new Promise((resolve) => earlier.close(resolve));
        stand_in = await start_stand_in();
        client = await start_client();
        client.console = '';
        client.child.stderr.on('data', (chunk) => {
            client.console += chunk;
        });
    });

    after(async () => {
        await stop_browser(browser);
        await stop_browser(other_browser);
        const code = await stop_client(client);
        await stop_stand_in(stand_in);
        assert.equal(code, 0, 'kzr2-client did not exit with code 0');
    });

    // The browser marks what a worker fetches as no navigation of a
    // document, even the user's own submission that it passes on.
    test('a worker that answers the user\'s submission can pass neither it nor its own to the server', async () => {
        await relayed.locator('#input').fill('typed under the worker');
        await Promise.all([relayed.waitForEvent('load'), relayed.locator('#input').press('Enter')]);
        assert.equal(await relayed.locator('#relayed').textContent(), '403 403');
        for (const text of ['typed under the worker', 'the worker\'s own']) {
            assert.ok(!stand_in.log.includes(text), `the server got "${text}": ${stand_in.log}`);
        }
        await relayed.close();
    });

    test('its worker is gone once the page is loaded, and so is its cached page', async () => {
        for (const origin of origins) {
            const page = await browser.context.newPage();
            // The first load may still be the worker's: the browser asks
            // the client only after it. It drops the worker then.
            await page.goto(`${origin}/`);
            await wait_for_no_worker(page, origin);
            await page.goto(`${origin}/`);
            await page.locator('#input').fill(`after the worker, ${origin}`);
            await Promise.all([page.waitForEvent('load'), page.locator('#input').press('Enter')]);
            assert.equal(await page.locator('#result').inputValue(), `echo: after the worker, ${origin}`);
            await page.goto(`${origin}/cached`);
            assert.equal(await page.locator('#forged').count(), 0, `the cached page at ${origin} is still shown`);
            assert.equal(await page.locator('#input').count(), 1);
            await page.close();
        }
    });

    // Until a day has passed since its last check, such a worker answers
    // for the page and no request reaches the client; a reload that
    // bypasses the cache (Ctrl+Shift+R, Ctrl+F5) passes it by too, and the
    // page that then comes removes it.
    test('a worker whose script is kept in the cache is gone after a reload that bypasses the cache', async () => {
        const page = await other_browser.context.newPage();
        await page.goto(`${origins[0]}/`);
        const cdp = await page.context().newCDPSession(page);
        await Promise.all([page.waitForEvent('load'), cdp.send('Page.reload', { ignoreCache: true })]);
        assert.equal(await page.locator('#input').count(), 1, 'the page is not the client\'s');
        await wait_for_no_worker(page, origins[0]);
        await page.goto(`${origins[0]}/`);
        assert.equal(await page.locator('#input').count(), 1, 'the worker still answers');
        await page.close();
    });

    test('a tab that it left open cannot register a worker again', async () => {
        const said = await kept.evaluate(() => navigator.serviceWorker.register('/again.js').then(
            () => 'registered', (error) => error.message));
        assert.notEqual(said, 'registered');
        assert.equal(await registrations(kept), 0);
    });

    test('a tab that it left open cannot submit by script, and nothing reaches the server', async () => {
        const refusal = 'Submission not made by the user refused.\n';
        const fetched = await kept.evaluate(async () => {
            const response = await fetch('/', { method: 'POST', body: new URLSearchParams({ user_input: 'by fetch' }) });
            return { status: response.status, text: await response.text() };
        });
        assert.deepEqual(fetched, { status: 403, text: refusal });

        const beaconed = kept.waitForResponse((r) => r.request().method() === 'POST');
        assert.ok(await kept.evaluate(() => navigator.sendBeacon('/', new URLSearchParams({ user_input: 'by beacon' }))));
        assert.equal((await beaconed).status(), 403);

        // Even the user's own click, when the form goes into a frame.
        const clicked = kept.waitForResponse((r) => r.request().method() === 'POST');
        await kept.getByRole('button', { name: 'Go' }).click();
        assert.equal((await clicked).status(), 403);

        // The tab that submits by itself: into its frame, then the whole tab.
        const deadline = Date.now() + wait_ms;
        while (submitted.length < 2) {
            assert.ok(Date.now() < deadline, `the tab left open submitted ${submitted.length} forms`);
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
        assert.deepEqual(submitted.map((r) => [r.request().postData(), r.status()]),
                         [['user_input=into+a+frame', 403], ['user_input=by+form.submit', 403]]);
        await submitter.waitForLoadState('load');
        assert.equal(await submitter.locator('body').textContent(), refusal);

        // The user's own Submit and Enter on the client's page, for
        // comparison; the log then holds every request that came before.
        const own = await browser.context.newPage();
        await own.goto(page_url);
        for (const how of ['click', 'enter']) {
            await own.locator('#input').fill(`by ${how}`);
            const posted = own.waitForResponse((r) => r.request().method() === 'POST');
            await (how === 'click' ? own.getByRole('button', { name: 'Submit' }).click()
                                   : own.locator('#input').press('Enter'));
            assert.equal((await posted).status(), 200);
            await own.waitForLoadState('load');
            assert.equal(await own.locator('#result').inputValue(), `echo: by ${how}`);
        }
        await own.close();
        for (const text of ['by fetch', 'by beacon', 'into a frame', 'by form.submit', forged]) {
            assert.ok(!stand_in.log.includes(text), `the server got "${text}": ${stand_in.log}`);
        }
        // The first five causes; the console's budget holds back the rest.
        const refused = 'kzr2-client: submission not made by the user refused (403), nothing sent to the server: ';
        for (const line of ['Sec-Fetch-Dest is "empty", not document', 'Sec-Fetch-Mode is "cors", not navigate',
                            'Sec-Fetch-Dest is "iframe", not document',
                            'Sec-Fetch-User is missing, not ?1 (a click or key of the user)']) {
            assert.ok(client.console.includes(`${refused}${line}\n`), `no line "${line}": ${client.console}`);
        }
    });
});
