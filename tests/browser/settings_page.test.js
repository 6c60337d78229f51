// The settings page in chromium, against the shipped plug-in in the host
// simulator: what it shows, what Save, Enter, Cancel and Escape do to the
// preferences file and the window, with the host's bridge injected before
// and after the page's own script; the page while the values are late; and
// other pages in the same browser, which cannot reach the window.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, afterEach, before, describe, test } = require("node:test");

const http = require("node:http");

const {
  artifactsDir,
  defaultTexturesFolder,
  launchBrowser,
  makeSandbox,
  reboundHostName,
  Session,
} = require("./session.js");

const testLimit = { timeout: 90000 };

let browser;
let session;
let sandbox;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

afterEach(async () => {
  if (session) {
    const foreign = session.foreignRequests();
    const errors = session.pageErrors;
    await session.close();
    session = undefined;
    assert.deepEqual(foreign, [], "the page loads nothing from elsewhere");
    assert.deepEqual(errors, [], "the page raises no script errors");
  }
  if (sandbox) sandbox.remove();
  sandbox = undefined;
});

// prepare(sandbox) lays out the case's folders and files before the
// simulator starts; what it returns is handed back.
async function openSession(prepare = () => undefined, options = {}) {
  sandbox = makeSandbox({ renderer: options.renderer ?? true });
  const prepared = prepare(sandbox);
  session = await Session.open(browser, sandbox, options);
  return prepared;
}

// The texts of the page's answers (window event kind 2) that reached the
// plug-in, in order.
function answers() {
  return sandbox
    .transcript()
    .filter((record) => record.run === "window_event" && record.event_kind === 2)
    .map((record) => record.data);
}

// The window was closed by the plug-in and the simulator ended normally.
async function assertClosed({ messageBoxes = 0 } = {}) {
  await session.waitForRecord((record) => record.call === "TzApiWndHTMLClose", "window close");
  await session.closePage();
  const { code, signal } = await session.ended();
  assert.equal(signal, null);
  assert.equal(code, 0, "the simulator exits 0");
  assert.equal(sandbox.calls("TzApiWndHTMLClose").length, 1);
  assert.equal(sandbox.calls("TzApiWndMessageBox").length, messageBoxes);
}

for (const bridgeFirst of [false, true]) {
  describe(bridgeFirst ? "bridge injected before the page's script" : "bridge injected after the page's script", () => {
    test("shows the stored values", testLimit, async () => {
      const { folder, stored } = await openSession((box) => {
        const folder = box.makeFolder("stored textures");
        return { folder, stored: box.writePreferences("true", folder) };
      }, { bridgeFirst });
      await session.waitForValues(folder);
      assert.deepEqual(await session.shown(), { includeAvatar: true, folder });
      assert.deepEqual(
        sandbox.calls("TzApiWndHTMLMessageSend").map((record) => record.text),
        [`true:${folder}`],
        "one values message",
      );
      await session.cancelButton.click();
      await assertClosed();
      assert.equal(sandbox.preferencesText(), stored);
    });

    test("Save writes both changed values, keeps the rest of the file and closes", testLimit, async () => {
      await openSession((box) => box.writePreferences("false", "/before"), { bridgeFirst });
      const folder = sandbox.makeFolder("renders/out");
      await session.waitForValues("/before");
      assert.equal(await session.checkbox.isChecked(), false);
      await session.checkbox.check();
      await session.folderField.fill(folder);
      await session.saveButton.click();
      await assertClosed();
      assert.equal(sandbox.storedValue("IncludeAvatar"), "true");
      assert.equal(sandbox.storedValue("TexturesDir"), folder);
      assert.equal(sandbox.storedValue("KeptSetting"), "kept");
    });
  });
}

test("without a preferences file: unticked, the default folder; Escape closes and writes nothing", testLimit, async () => {
  await openSession();
  await session.waitForValues(defaultTexturesFolder);
  assert.deepEqual(await session.shown(), { includeAvatar: false, folder: defaultTexturesFolder });
  await session.folderField.fill("/typed/but/dropped");
  await session.page.keyboard.press("Escape");
  await assertClosed();
  assert.equal(sandbox.preferencesText(), null);
});

test("the default folder is saved though it does not exist; the filled page's picture", testLimit, async () => {
  await openSession();
  await session.waitForValues(defaultTexturesFolder);
  await session.checkbox.check();
  fs.mkdirSync(artifactsDir, { recursive: true });
  await session.page.screenshot({ path: path.join(artifactsDir, "settings-window.png") });
  await session.checkbox.press("Enter");
  await assertClosed();
  assert.equal(sandbox.storedValue("IncludeAvatar"), "true");
  assert.equal(sandbox.storedValue("TexturesDir"), defaultTexturesFolder);
});

test("a missing folder is refused with the message, the window stays; a corrected one then saves", testLimit, async () => {
  const stored = await openSession((box) => box.writePreferences("false", "/before"));
  await session.waitForValues("/before");
  await session.folderField.fill(`${sandbox.root}/no/such/folder`);
  await session.saveButton.click();
  const box = await session.waitForRecord((record) => record.call === "TzApiWndMessageBox", "message box");
  assert.equal(box.text, "Textures directory must be an exisiting directory");
  assert.equal(box.style, 0);
  assert.equal(sandbox.calls("TzApiWndHTMLClose").length, 0, "the window stays open");
  assert.equal(session.child.exitCode, null, "the simulator still runs");
  assert.equal(sandbox.preferencesText(), stored, "the file is untouched");
  assert.equal(await session.folderField.inputValue(), `${sandbox.root}/no/such/folder`, "the page keeps the text");

  const folder = sandbox.makeFolder("corrected");
  await session.checkbox.check();
  await session.folderField.fill(folder);
  await session.folderField.press("Enter");
  await assertClosed({ messageBoxes: 1 });
  assert.equal(sandbox.storedValue("IncludeAvatar"), "true");
  assert.equal(sandbox.storedValue("TexturesDir"), folder);
  assert.equal(sandbox.storedValue("KeptSetting"), "kept");
});

test("Cancel after edits closes and leaves the file untouched", testLimit, async () => {
  const { folder, stored } = await openSession((box) => {
    const folder = box.makeFolder("kept");
    return { folder, stored: box.writePreferences("true", folder) };
  });
  await session.waitForValues(folder);
  await session.checkbox.uncheck();
  await session.folderField.fill(sandbox.makeFolder("other"));
  await session.cancelButton.click();
  await assertClosed();
  assert.equal(sandbox.preferencesText(), stored);
});

// Folder names that a careless page would turn into markup or split twice.
for (const [name, relative] of [
  ["markup", "<b>x</b>"],
  ["a colon", "a:b/c:"],
  ["quotes and an ampersand", `it's "q" & co`],
]) {
  test(`a folder holding ${name} shows and saves unchanged`, testLimit, async () => {
    const folder = await openSession((box) => {
      const folder = box.makeFolder(relative);
      box.writePreferences("true", folder);
      return folder;
    });
    await session.waitForValues(folder);
    assert.deepEqual(await session.shown(), { includeAvatar: true, folder });
    assert.equal(await session.page.locator("form b").count(), 0, "no element made of the folder's text");
    await session.folderField.press("Enter");
    await assertClosed();
    assert.equal(sandbox.storedValue("TexturesDir"), folder);
    assert.equal(sandbox.storedValue("IncludeAvatar"), "true");
  });
}

describe("a slow host: the values come late", () => {
  // With no renderer the default folder is empty, so an answer "false:" made
  // of the empty fields would be accepted and would wipe both settings.
  async function openSlowSession() {
    const { folder, stored } = await openSession(
      (box) => {
        const folder = box.makeFolder("stored textures");
        return { folder, stored: box.writePreferences("true", folder) };
      },
      { renderer: false, holdValues: true },
    );
    // The host has sent the values; only the page has not got them yet.
    await session.waitForRecord((record) => record.call === "TzApiWndHTMLMessageSend", "values message");
    return { folder, stored };
  }

  test("Save and Enter send nothing until the values are shown, then Save saves them", testLimit, async () => {
    const { folder } = await openSlowSession();
    assert.equal(await session.saveButton.isDisabled(), true, "Save waits for the values");
    assert.equal(await session.folderField.isDisabled(), true);
    assert.equal(await session.checkbox.isDisabled(), true);
    assert.equal(await session.cancelButton.isEnabled(), true);
    await session.saveButton.click({ force: true });
    await session.page.keyboard.press("Enter");
    await session.page.locator("form").evaluate((form) => form.requestSubmit());
    assert.deepEqual(session.sentByPage(), [], "no answer before the values");

    await session.releaseValues();
    await session.waitForValues(folder);
    assert.equal(await session.saveButton.isEnabled(), true, "Save works once the values are shown");
    assert.deepEqual(await session.shown(), { includeAvatar: true, folder });
    await session.saveButton.click();
    await assertClosed();
    // The bridge sends in order: an answer made before the values would have
    // reached the plug-in before this one.
    assert.deepEqual(answers(), [`true:${folder}`], "the one answer is the shown values");
    assert.equal(sandbox.storedValue("IncludeAvatar"), "true");
    assert.equal(sandbox.storedValue("TexturesDir"), folder);
    assert.equal(sandbox.storedValue("KeptSetting"), "kept");
  });

  test("Cancel closes the window before the values came; the file stays", testLimit, async () => {
    const { stored } = await openSlowSession();
    await session.page.keyboard.press("Enter");
    await session.cancelButton.click();
    await assertClosed();
    assert.deepEqual(answers(), [""], "only the empty answer");
    assert.equal(sandbox.preferencesText(), stored);
  });
});

describe("other pages in the same browser", () => {
  // A page of another origin, with the window's whole address (token and
  // all): its requests to the window are refused.
  async function serveForeignPage() {
    const server = http.createServer((request, response) => {
      response.writeHead(200, { "Content-Type": "text/html" });
      response.end("<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>");
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return server;
  }

  // The real page still answers, and nothing else reached the plug-in.
  async function assertOnlyTheRealPageAnswers(stored) {
    await session.waitForValues("/before");
    await session.cancelButton.click();
    await assertClosed();
    assert.deepEqual(answers(), [""]);
    assert.equal(sandbox.preferencesText(), stored);
  }

  // The statuses that the browser got for the urls, which script (run in
  // page with the urls) requests: a page of another origin cannot read them
  // itself, the browser's record of the responses holds them.
  async function statusesOf(page, urls, script) {
    const responses = urls.map((url) => page.waitForResponse((response) => response.url() === url));
    await page.evaluate(script, urls);
    return Promise.all(responses.map(async (response) => (await response).status()));
  }

  // The window's address without its page: "http://HOST:PORT/TOKEN".
  function windowBase(url) {
    return url.replace(/\/settings\.html$/, "");
  }

  test("a page of another origin gets 403 for every request to the window", testLimit, async () => {
    const stored = await openSession((box) => box.writePreferences("false", "/before"));
    const server = await serveForeignPage();
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${server.address().port}/`);
      const base = windowBase(session.url);
      const urls = [`${base}/bridge/send`, `${base}/bridge/ready`, `${base}/settings.html`, `${base}/bridge/next`];
      // Requests that need no permission of the window's server: answers
      // posted, the page fetched, a message taken, all unread but not harmless.
      const statuses = await statusesOf(page, urls, async ([send, ready, settings, next]) => {
        const attempts = [
          [send, { method: "POST", body: "true:/", mode: "no-cors" }],
          [ready, { method: "POST", body: "", mode: "no-cors" }],
          [settings, { mode: "no-cors" }],
          [next, { mode: "no-cors" }],
        ];
        for (const [url, init] of attempts) await fetch(url, init).catch(() => undefined);
      });
      assert.deepEqual(statuses, [403, 403, 403, 403]);
    } finally {
      await context.close();
      server.close();
    }
    await assertOnlyTheRealPageAnswers(stored);
  });

  test("the window under a rebound host name gets 403, and so do its own requests", testLimit, async () => {
    const stored = await openSession((box) => box.writePreferences("false", "/before"));
    const rebound = new URL(session.url);
    rebound.hostname = reboundHostName;
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const response = await page.goto(rebound.href);
      assert.equal(response.status(), 403);
      assert.equal(await page.locator("#textures-folder").count(), 0, "no page shown");
      // Requests of the rebound origin to itself, as its script would make them.
      const base = windowBase(rebound.href);
      const statuses = await statusesOf(page, [`${base}/bridge/send`, `${base}/bridge/next`], async ([send, next]) => {
        await fetch(send, { method: "POST", body: "true:/" }).catch(() => undefined);
        await fetch(next).catch(() => undefined);
      });
      assert.deepEqual(statuses, [403, 403]);
    } finally {
      await context.close();
    }
    await assertOnlyTheRealPageAnswers(stored);
  });
});
