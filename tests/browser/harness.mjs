// Starts and stops the real programs and the browser for the page tests.
// Every wait here is bounded, so a client that never comes up or never
// exits fails its test instead of hanging the run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo_root = path.resolve(here, '..', '..');

export const page_url = 'http://127.0.0.1:49374/';
export const output_dir = path.join(here, 'output');
export const wait_ms = 10000;

// Where CI points at the lead's build; a relative folder is taken from the
// directory the run started in.
export const bin_dir = path.resolve(process.env.KZR2_BIN || path.join(repo_root, 'build'));

const chromium_path = process.env.KZR2_CHROMIUM || '/usr/bin/chromium';
const firefox_path = process.env.KZR2_FIREFOX || '/usr/bin/firefox-esr';
const chromium_args = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

function program_path(name)
{
    const file = path.join(bin_dir, name);
    if (!fs.existsSync(file)) {
        throw new Error(`${file} does not exist: build first or set KZR2_BIN to the folder with ${name}`);
    }
    return file;
}

// Resolves once the child has printed text on stdout; rejects with what it
// said on stderr if it ends first or takes longer than wait_ms. on_stderr
// sees all of stderr so far each time more arrives.
function wait_for_output(child, name, text, on_stderr = () => {})
{
    return new Promise((resolve, reject) => {
        let seen = '';
        let errors = '';
        const late = () => finish(new Error(`${name} did not print "${text}" within ${wait_ms} ms`));
        const timer = setTimeout(late, wait_ms);
        const on_out = (chunk) => {
            seen += chunk;
            if (seen.includes(text)) {
                finish(null);
            }
        };
        const on_err = (chunk) => {
            errors += chunk;
            on_stderr(errors);
        };
        const on_exit = (code, signal) =>
            finish(new Error(`${name} ended (${signal || code}) before it was ready: ${errors.trim()}`));
        function finish(error)
        {
            clearTimeout(timer);
            child.stdout.off('data', on_out);
            child.stderr.off('data', on_err);
            child.off('exit', on_exit);
            if (error) {
                child.kill('SIGKILL');
                reject(error);
            } else {
                resolve(errors);
            }
        }
        child.stdout.setEncoding('utf8');
        child.stderr.setEncoding('utf8');
        child.stdout.on('data', on_out);
        child.stderr.on('data', on_err);
        child.on('exit', on_exit);
    });
}

// The exit code (or signal name) of a child, or null if it is still
// running after ms.
function wait_for_exit(child, ms)
{
    if (child.exitCode !== null || child.signalCode !== null) {
        return Promise.resolve(child.signalCode || child.exitCode);
    }
    return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(null), ms);
        child.once('exit', (code, signal) => {
            clearTimeout(timer);
            resolve(signal || code);
        });
    });
}

export async function start_stand_in()
{
    const child = spawn(program_path('kzr2-stand-in'), [], { stdio: ['ignore', 'pipe', 'pipe'] });
    await wait_for_output(child, 'kzr2-stand-in', 'kzr2-stand-in: serving');
    // Keep draining its output so it never blocks on a full pipe; its log
    // tells a test which requests reached the server.
    child.log = '';
    child.stdout.on('data', (chunk) => {
        child.log += chunk;
    });
    child.stderr.resume();
    return child;
}

export async function stop_stand_in(child)
{
    if (!child) {
        return;
    }
    child.kill('SIGTERM');
    if ((await wait_for_exit(child, wait_ms)) === null) {
        child.kill('SIGKILL');
    }
}

// Starts the client and, like its user, answers the warning it shows when
// no server is running with Enter. Gives the child and whether it warned.
export async function start_client()
{
    const child = spawn(program_path('kzr2-client'), [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let warned = false;
    const answer_warning = (text) => {
        if (!warned && text.includes('Press Enter to continue.')) {
            warned = true;
            child.stdin.write('\n');
        }
    };
    const stderr = await wait_for_output(child, 'kzr2-client', 'Server running on http://localhost:49374',
                                         answer_warning);
    child.stdout.resume();
    child.stderr.resume();
    return { child, warned, stderr };
}

// Presses Enter for the user, as the banner asks; gives the exit code, or
// null if the client had to be killed.
export async function stop_client(client)
{
    if (!client) {
        return null;
    }
    const child = client.child;
    child.stdin.end('\n');
    const code = await wait_for_exit(child, wait_ms);
    if (code === null) {
        child.kill('SIGKILL');
        await wait_for_exit(child, wait_ms);
    }
    return code;
}

// A headless Chromium with a profile of its own that is thrown away after.
export async function start_browser()
{
    if (!fs.existsSync(chromium_path)) {
        throw new Error(`${chromium_path} does not exist: install Debian's chromium package`);
    }
    const profile_dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kzr2-browser-'));
    try {
        const context = await chromium.launchPersistentContext(profile_dir, {
            executablePath: chromium_path,
            headless: true,
            args: chromium_args,
            timeout: 30000,
        });
        context.setDefaultTimeout(wait_ms);
        context.setDefaultNavigationTimeout(wait_ms);
        return { context, profile_dir };
    } catch (error) {
        fs.rmSync(profile_dir, { recursive: true, force: true });
        throw error;
    }
}

export async function stop_browser(browser)
{
    if (!browser) {
        return;
    }
    await browser.context.close();
    fs.rmSync(browser.profile_dir, { recursive: true, force: true });
}

// The page names no character set and the client converts nothing: the
// browser takes the page as windows-1252 (in an English locale) and sends
// that encoding's bytes. A character it lacks goes as the text "&#NNNN;",
// the same bytes as that text typed, and comes back shown as that text.
// logged is the request as the stand-in logs it (\xNN for a byte that is
// not printable ASCII); shown is what both fields then show, when it is not
// the text typed.
export const encoding_cases = [
    { name: 'letters of windows-1252', text: 'é€ü', logged: String.raw`\xe9\x80\xfc` },
    { name: 'a character that windows-1252 lacks', text: '✓', logged: '&#10003;', shown: '&#10003;' },
    { name: 'a reference typed as text', text: '&#10003;', logged: '&#10003;' },
    {
        name: 'letters of both kinds',
        text: 'ok é ✓ 日本',
        logged: String.raw`ok \xe9 &#10003; &#26085;&#26412;`,
        shown: 'ok é &#10003; &#26085;&#26412;',
    },
];

// The line that the stand-in logs for a request that it logs as logged.
export function request_line(logged)
{
    const length = logged.replace(/\\x[0-9a-f]{2}/g, '.').length;
    return `kzr2-stand-in: request of ${length} bytes: "${logged}"\n`;
}

// A headless Firefox with a profile of its own that is thrown away after,
// driven over WebDriver BiDi by puppeteer-core: playwright drives only a
// Firefox of its own build, and Debian has no geckodriver.
export async function start_firefox()
{
    if (!fs.existsSync(firefox_path)) {
        throw new Error(`${firefox_path} does not exist: install Debian's firefox-esr package`);
    }
    const profile_dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kzr2-firefox-'));
    try {
        const browser = await puppeteer.launch({
            browser: 'firefox',
            executablePath: firefox_path,
            headless: true,
            userDataDir: profile_dir,
            timeout: 30000,
        });
        return { browser, profile_dir };
    } catch (error) {
        fs.rmSync(profile_dir, { recursive: true, force: true });
        throw error;
    }
}

export async function stop_firefox(firefox)
{
    if (!firefox) {
        return;
    }
    await firefox.browser.close();
    fs.rmSync(firefox.profile_dir, { recursive: true, force: true });
}

export function screenshot_path(name)
{
    fs.mkdirSync(output_dir, { recursive: true });
    return path.join(output_dir, name);
}
