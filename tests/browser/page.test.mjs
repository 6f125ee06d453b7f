// The client's page in a real browser, driven as a person would: tabs,
// typing, Submit or Enter, what the fields then show, and a phone screen.
// Runs the real kzr2-client, with the kzr2-stand-in as the server or none.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
    encoding_cases,
    page_url,
    request_line,
    screenshot_path,
    start_browser,
    start_client,
    start_stand_in,
    stop_browser,
    stop_client,
    stop_stand_in,
} from './harness.mjs';

let browser = null;

before(async () => {
    browser = await start_browser();
});

after(async () => {
    await stop_browser(browser);
});

// A fresh tab on the page, with uncaught script errors collected so a test
// can show that the page's own script never failed.
async function open_page(viewport)
{
    const page = await browser.context.newPage();
    if (viewport) {
        await page.setViewportSize(viewport);
    }
    page.script_errors = [];
    page.on('pageerror', (error) => page.script_errors.push(error.message));
    // networkidle: the favicon and anything else the page loads by itself is
    // done before a test starts counting requests.
    const response = await page.goto(page_url, { waitUntil: 'networkidle' });
    assert.equal(response.status(), 200);
    return page;
}

async function close_page(page)
{
    const errors = page.script_errors;
    await page.close();
    assert.deepEqual(errors, [], 'the page reported script errors');
}

// Sends the form the way a person would and waits for the page that comes
// back: 'click' presses the Submit button, 'enter' presses Enter in the
// Request field.
async function submit(page, text, how)
{
    await page.locator('#input').fill(text);
    const posted = page.waitForResponse((r) => r.request().method() === 'POST');
    const replaced = page.waitForEvent('framenavigated', { predicate: (f) => f === page.mainFrame() });
    if (how === 'click') {
        await page.getByRole('button', { name: 'Submit' }).click();
    } else {
        await page.locator('#input').press('Enter');
    }
    const response = await posted;
    await replaced;
    await page.waitForLoadState('load');
    assert.equal(response.status(), 200);
}

async function fields(page)
{
    return {
        request: await page.locator('#input').inputValue(),
        response: await page.locator('#result').inputValue(),
    };
}

// Every element's tag and id in document order: a reply that broke out of
// its attribute would add, drop or move elements.
async function structure(page)
{
    return page.evaluate(() => Array.from(document.querySelectorAll('*'), (e) => `${e.tagName}#${e.id}`));
}

async function assert_code_tab_shown(page)
{
    assert.equal(await page.locator('#tab_code').getAttribute('class'), 'tab active');
    assert.equal(await page.locator('#tab_eeprom').getAttribute('class'), 'tab');
    assert.ok(await page.locator('form').isVisible(), 'the form is hidden');
    assert.ok(await page.getByLabel('Request:').isVisible(), 'the Request field is hidden');
    assert.ok(await page.getByLabel('Response:').isVisible(), 'the Response field is hidden');
    assert.ok(await page.getByRole('button', { name: 'Submit' }).isVisible(), 'the Submit button is hidden');
    assert.equal(await page.getByText('EEPROM functionality is under development.').isVisible(), false,
                 'the EEPROM text shows on the CODE tab');
}

async function assert_eeprom_tab_shown(page)
{
    assert.equal(await page.locator('#tab_code').getAttribute('class'), 'tab');
    assert.equal(await page.locator('#tab_eeprom').getAttribute('class'), 'tab active');
    assert.ok(await page.getByText('EEPROM functionality is under development.').isVisible(),
              'the EEPROM text is hidden');
    assert.equal(await page.locator('form').isVisible(), false, 'the form shows on the EEPROM tab');
}

describe('with no server running', () => {
    let client = null;

    before(async () => {
        client = await start_client();
    });

    after(async () => {
        assert.equal(await stop_client(client), 0, 'kzr2-client did not exit with code 0');
    });

    test('the client warned that the server is not running before it served', () => {
        assert.ok(client.warned, 'no "Press Enter to continue." warning');
        assert.match(client.stderr, /KZR-2 Server is not running/);
    });

    test('a submission shows that the pipe could not be reached', async () => {
        const page = await open_page();
        await submit(page, 'anyone there?', 'click');
        assert.deepEqual(await fields(page), {
            request: 'anyone there?',
            response: 'Pipe connection failed.',
        });
        await assert_code_tab_shown(page);
        await page.screenshot({ path: screenshot_path('no-server.png'), fullPage: true });
        await close_page(page);
    });
});

describe('with the stand-in serving', () => {
    let stand_in = null;
    let client = null;

    before(async () => {
        stand_in = await start_stand_in();
        client = await start_client();
    });

    after(async () => {
        const code = await stop_client(client);
        await stop_stand_in(stand_in);
        assert.equal(code, 0, 'kzr2-client did not exit with code 0');
    });

    test('the client started without a warning', () => {
        assert.equal(client.warned, false, `it warned: ${client.stderr.trim()}`);
    });

    test('on load the CODE tab is active with its form, the EEPROM text hidden', async () => {
        const page = await open_page();
        assert.equal(await page.title(), 'Kazarine 2');
        await assert_code_tab_shown(page);
        assert.deepEqual(await fields(page), { request: '', response: '' });
        assert.equal(await page.getByLabel('Response:').isEditable(), false,
                     'the Response field is editable');
        await page.screenshot({ path: screenshot_path('code-tab.png'), fullPage: true });
        await close_page(page);
    });

    test('the tabs switch in the page, without a request or a reload', async () => {
        const page = await open_page();
        const requests = [];
        page.on('request', (r) => requests.push(`${r.method()} ${r.url()}`));
        // A reload would lose this and the text typed in.
        await page.evaluate(() => {
            window.still_here = true;
        });
        await page.locator('#input').fill('kept across tabs');

        await page.getByText('EEPROM', { exact: true }).click();
        await assert_eeprom_tab_shown(page);
        await page.screenshot({ path: screenshot_path('eeprom-tab.png'), fullPage: true });

        await page.getByText('CODE', { exact: true }).click();
        await assert_code_tab_shown(page);
        assert.equal(await page.locator('#input').inputValue(), 'kept across tabs');

        // Clicking a tab twice leaves it shown.
        await page.getByText('CODE', { exact: true }).click();
        await assert_code_tab_shown(page);

        // A request started by a click is reported within a few milliseconds;
        // give it ample time to show before counting.
        await page.waitForTimeout(300);
        assert.deepEqual(requests, [], 'switching tabs sent requests');
        assert.equal(await page.evaluate(() => window.still_here), true, 'switching tabs reloaded the page');
        await close_page(page);
    });

    for (const how of ['click', 'enter']) {
        test(`a text sent with ${how === 'click' ? 'the Submit button' : 'Enter'} comes back with the reply`,
             async () => {
                 const page = await open_page();
                 const text = `hello KZR-2 by ${how}`;
                 await submit(page, text, how);
                 assert.deepEqual(await fields(page), { request: text, response: `echo: ${text}` });
                 await assert_code_tab_shown(page);
                 if (how === 'click') {
                     await page.screenshot({ path: screenshot_path('reply.png'), fullPage: true });
                 }
                 // The page that came back takes a second submission too.
                 await submit(page, 'again', how);
                 assert.deepEqual(await fields(page), { request: 'again', response: 'echo: again' });
                 await close_page(page);
             });
    }

    // Texts that a wrong escape or a wrong form decoding would change.
    const round_trips = [
        { name: 'markup and quotes', text: `<b>"x'&amp;</b>`, shot: 'reply-markup.png' },
        { name: 'form-encoding characters', text: 'a+b %20 c&user_input=d;e=f' },
        { name: 'spaces at both ends and inside', text: '  two  spaces  ' },
        { name: 'Latin-1 letters', text: 'Grüße, café' },
    ];
    for (const { name, text, shot, shown = text } of round_trips) {
        test(`a text with ${name} comes back as the browser sent it`, async () => {
            const page = await open_page();
            const before_submit = await structure(page);
            await submit(page, text, 'click');
            assert.deepEqual(await fields(page), { request: shown, response: `echo: ${shown}` });
            assert.deepEqual(await structure(page), before_submit, 'the reply changed the page structure');
            await assert_code_tab_shown(page);
            if (shot) {
                await page.screenshot({ path: screenshot_path(shot), fullPage: true });
            }
            await close_page(page);
        });
    }

    for (const { name, text, logged, shown = text } of encoding_cases) {
        test(`the server gets ${name} in the bytes of the page's encoding`, async () => {
            const page = await open_page();
            assert.equal(await page.evaluate(() => document.characterSet), 'windows-1252');
            const logged_before = stand_in.log.length;
            await submit(page, text, 'click');
            const log = stand_in.log.slice(logged_before);
            assert.ok(log.includes(request_line(logged)), `the server got: ${log}`);
            assert.deepEqual(await fields(page), { request: shown, response: `echo: ${shown}` });
            await close_page(page);
        });
    }

    // What the user meets with a submitted page: Back and Forward show the
    // replies that the browser kept, and send nothing (the Request field
    // keeps what was typed in it on that page); a reload sends the
    // submission again, as the user's own (Chromium's Sec-Fetch-User: ?1),
    // and it is served.
    test('back, forward and reload of a submitted page', async () => {
        const page = await open_page();
        await submit(page, 'first', 'enter');
        await submit(page, 'second', 'click');
        const sent = () => stand_in.log.split('\n').filter((line) => /"(first|second)"$/.test(line)).length;
        assert.equal(sent(), 2);
        await page.goBack();
        assert.deepEqual(await fields(page), { request: 'second', response: 'echo: first' });
        await page.goForward();
        assert.deepEqual(await fields(page), { request: 'second', response: 'echo: second' });
        assert.equal(sent(), 2, 'Back or Forward sent a submission again');
        const resent = page.waitForRequest((r) => r.method() === 'POST');
        await page.reload();
        assert.equal((await (await resent).allHeaders())['sec-fetch-user'], '?1');
        assert.deepEqual(await fields(page), { request: 'second', response: 'echo: second' });
        assert.equal(sent(), 3);
        await close_page(page);
    });

    test('the form fits a 360 px wide phone screen', async () => {
        const page = await open_page({ width: 360, height: 740 });
        const fits = () =>
            page.evaluate(() => ({
                scroll_width: document.documentElement.scrollWidth,
                client_width: document.documentElement.clientWidth,
            }));
        const long_text = 'a long request without spaces '.repeat(4).replaceAll(' ', '_');
        await submit(page, long_text, 'click');
        assert.equal(await page.locator('#result').inputValue(), `echo: ${long_text}`);

        const size = await fits();
        assert.ok(size.scroll_width <= size.client_width,
                  `the page scrolls sideways: ${size.scroll_width} px wide in ${size.client_width} px`);
        for (const [label, field] of [
            ['Request', page.getByLabel('Request:')],
            ['Response', page.getByLabel('Response:')],
            ['Submit', page.getByRole('button', { name: 'Submit' })],
        ]) {
            const box = await field.boundingBox();
            assert.ok(box && box.x >= 0 && box.x + box.width <= 360,
                      `${label} sticks out: ${JSON.stringify(box)}`);
        }
        await page.screenshot({ path: screenshot_path('phone-code-tab.png'), fullPage: true });

        await page.getByText('EEPROM', { exact: true }).click();
        const eeprom_size = await fits();
        assert.ok(eeprom_size.scroll_width <= eeprom_size.client_width, 'the EEPROM tab scrolls sideways');
        await close_page(page);
    });
});
