// Another web site open in the user's browser, against the page: it can
// neither show the page in a frame of its own, where the user's clicks and
// typing would submit, nor post the form to it. The foreign site is served
// here on 127.0.0.2, a different site for the browser.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import {
    page_url,
    screenshot_path,
    start_browser,
    start_client,
    start_stand_in,
    stop_browser,
    stop_client,
    stop_stand_in,
} from './harness.mjs';

const foreign_host = '127.0.0.2';
const foreign_port = 8080;
const foreign_url = `http://${foreign_host}:${foreign_port}`;

// The foreign site's pages, by path.
const foreign_pages = {
    '/frame': `<html><body><p>foreign</p><iframe id='framed' src='${page_url}'></iframe></body></html>`,
    '/post': `<html><body><form id='f' method='POST' action='${page_url}'>` +
                 `<input name='user_input' value='sent from elsewhere'></form>` +
                 `<script>document.getElementById('f').submit()</script></body></html>`,
};

function serve_foreign_site()
{
    const server = http.createServer((request, response) => {
        const body = foreign_pages[request.url];
        response.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html' });
        response.end(body || '');
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(foreign_port, foreign_host, () => resolve(server));
    });
}

describe('a foreign site in the same browser', () => {
    let browser = null;
    let stand_in = null;
    let client = null;
    let foreign = null;

    before(async () => {
        foreign = await serve_foreign_site();
        stand_in = await start_stand_in();
        client = await start_client();
        browser = await start_browser();
    });

    after(async () => {
        await stop_browser(browser);
        const code = await stop_client(client);
        await stop_stand_in(stand_in);
        await new Promise((resolve) => foreign.close(resolve));
        assert.equal(code, 0, 'kzr2-client did not exit with code 0');
    });

    test('cannot show the page in a frame', async () => {
        const page = await browser.context.newPage();
        const framed = page.waitForResponse((r) => r.url() === page_url);
        await page.goto(`${foreign_url}/frame`, { waitUntil: 'load' });
        // The page itself was sent, with the headers that forbid framing,
        // and the browser refused to show it.
        const response = await framed;
        assert.equal(response.status(), 200);
        assert.equal(response.headers()['x-frame-options'], 'DENY');
        const frame = page.frames().find((f) => f !== page.mainFrame());
        assert.ok(frame, 'the foreign page has no frame');
        assert.equal(await frame.locator('#input').count(), 0, 'the page shows inside the foreign frame');
        await page.screenshot({ path: screenshot_path('foreign-frame.png'), fullPage: true });
        await page.close();
    });

    test('cannot post the form, and nothing reaches the server', async () => {
        const page = await browser.context.newPage();
        const posted = page.waitForResponse((r) => r.request().method() === 'POST');
        await page.goto(`${foreign_url}/post`);
        const response = await posted;
        assert.equal(response.status(), 403);
        assert.equal(await response.text(), 'Cross-site submission refused.\n');
        // The browser's own submission of our page, for comparison, gets
        // through: the log then shows every request that came before it.
        const own = await browser.context.newPage();
        await own.goto(page_url);
        await own.locator('#input').fill('sent from the page');
        const reply = own.waitForResponse((r) => r.request().method() === 'POST');
        await own.locator('#input').press('Enter');
        assert.equal((await reply).status(), 200);
        await own.waitForLoadState('load');
        assert.equal(await own.locator('#result').inputValue(), 'echo: sent from the page');
        assert.ok(!stand_in.log.includes('sent from elsewhere'), `the server got the foreign text: ${stand_in.log}`);
        await own.close();
        await page.close();
    });
});
