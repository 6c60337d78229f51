// The settings page in chromium, against the shipped plug-in in the host
// simulator: what it shows, what Save, Enter, Cancel and Escape do to the
// preferences file and the window, with the host's bridge injected before
// and after the page's own script.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, afterEach, before, describe, test } = require("node:test");

const { artifactsDir, defaultTexturesFolder, launchBrowser, makeSandbox, Session } = require("./session.js");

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
  sandbox = makeSandbox();
  const prepared = prepare(sandbox);
  session = await Session.open(browser, sandbox, options);
  return prepared;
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
