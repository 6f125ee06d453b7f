// The page in Debian's Firefox ESR, the other browser that users run: what
// the server gets for the letters typed, and what the fields then show.
// Runs the real kzr2-client with the kzr2-stand-in as the server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
    encoding_cases,
    page_url,
    request_line,
    start_client,
    start_firefox,
    start_stand_in,
    stop_client,
    stop_firefox,
    stop_stand_in,
    wait_ms,
} from './harness.mjs';

describe('in Firefox, with the stand-in serving', () => {
    let stand_in = null;
    let client = null;
    let firefox = null;

    before(async () => {
        stand_in = await start_stand_in();
        client = await start_client();
        firefox = await start_firefox();
    });

    after(async () => {
        await stop_firefox(firefox);
        const code = await stop_client(client);
        await stop_stand_in(stand_in);
        assert.equal(code, 0, 'kzr2-client did not exit with code 0');
    });

    async function open_page()
    {
        const page = await firefox.browser.newPage();
        page.setDefaultTimeout(wait_ms);
        const response = await page.goto(page_url);
        assert.equal(response.status(), 200);
        return page;
    }

    // Types the text as a person would and presses Submit; resolves once the
    // page that came back is loaded.
    async function submit(page, text)
    {
        await page.type('#input', text);
        const [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
        assert.equal(response.status(), 200);
    }

    async function fields(page)
    {
        return {
            request: await page.$eval('#input', (field) => field.value),
            response: await page.$eval('#result', (field) => field.value),
        };
    }

    for (const { name, text, logged, shown = text } of [
        { name: 'markup and quotes', text: `<b>"x'&amp;</b>`, logged: String.raw`<b>\x22x'&amp;</b>` },
        ...encoding_cases,
    ]) {
        test(`the server gets ${name} in the bytes of the page's encoding`, async () => {
            const page = await open_page();
            assert.equal(await page.evaluate(() => document.characterSet), 'windows-1252');
            const logged_before = stand_in.log.length;
            await submit(page, text);
            const log = stand_in.log.slice(logged_before);
            assert.ok(log.includes(request_line(logged)), `the server got: ${log}`);
            assert.deepEqual(await fields(page), { request: shown, response: `echo: ${shown}` });
            await page.close();
        });
    }
});
