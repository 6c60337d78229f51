// One settings-window session: a sandboxed renderer installation, the host
// simulator serving the shipped plug-in's settings page, and chromium
// showing it.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (error) {
  throw new Error(`playwright-core is missing; scripts/setup installs it (${error.message})`);
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return value;
}

const sourceDir = required("VT_SOURCE_DIR");
const buildDir = required("VT_BUILD_DIR");
const simulator = process.env.VT_TESSIVA_SIM || path.join(buildDir, "devkit/host/tessiva-sim");
const plugin = path.join(buildDir, "libvantaro_tessiva_2019_1_plugin.so");
const artifactsDir = path.join(buildDir, "tests/browser/artifacts");

// The plug-in's preferences file below the home folder.
const preferencesFileName = "org.example.vantaro.tessiva.plist";
// The renderer's settings name this folder; the default textures folder is
// it + "/Tessiva" (it need not exist).
const texturesDefaultBase = "/Users/a/Docs";
const defaultTexturesFolder = `${texturesDefaultBase}/Tessiva`;

// Long enough for a slow machine; only a hung session ever waits this long.
const sessionLimitMs = 30000;

// The browser resolves this name to 127.0.0.1, as after a rebinding of DNS.
const reboundHostName = "rebound.example";

function findOnPath(command) {
  for (const folder of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(folder, command);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error(`${command} not found on PATH; scripts/setup installs it`);
}

async function launchBrowser() {
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    // A name of someone else's that was rebound to this machine.
    `--host-resolver-rules=MAP ${reboundHostName} 127.0.0.1`,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findOnPath("chromium"), args, headless: true });
}

// A sandbox with a plain renderer 9 whose settings name the default folder;
// with renderer false, only the home folder (no renderer, so the default
// folder is empty).
function makeSandbox({ renderer = true } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vantaro-browser-"));
  if (!renderer) {
    execFileSync(path.join(sourceDir, "devkit/make-sandbox"), [root, "--build", buildDir], {
      stdio: ["ignore", "ignore", "inherit"],
    });
    return new Sandbox(root);
  }
  const rendererSettings = path.join(root, "renderer-settings.xml");
  fs.writeFileSync(
    rendererSettings,
    `<?xml version="1.0" encoding="UTF-8"?>\n<settings><folders><textures_default>${texturesDefaultBase}` +
      `</textures_default></folders></settings>\n`,
  );
  execFileSync(
    path.join(sourceDir, "devkit/make-sandbox"),
    [root, "--plain", "9", "--renderer-settings", rendererSettings, "--build", buildDir],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  return new Sandbox(root);
}

function escapeXml(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function unescapeXml(text) {
  return text
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#x([0-9a-fA-F]+);/g, (_, hex) => String.fromCodePoint(parseInt(hex, 16)))
    .replace(/&amp;/g, "&");
}

class Sandbox {
  constructor(root) {
    this.root = root;
    this.home = path.join(root, "home");
    this.preferencesPath = path.join(this.home, "Library/Preferences", preferencesFileName);
    this.transcriptPath = path.join(root, "t.jsonl");
  }

  // A folder inside the sandbox, seen at the same path inside and out.
  makeFolder(relative) {
    const folder = path.join(this.root, relative);
    fs.mkdirSync(folder, { recursive: true });
    return folder;
  }

  // A preferences file with both settings and a child of our own, which a
  // save must keep.
  writePreferences(includeAvatar, texturesFolder) {
    const text =
      `<?xml version="1.0" encoding="UTF-8" ?>\n<vantaro_tessiva_settings>\n` +
      `    <IncludeAvatar>${escapeXml(includeAvatar)}</IncludeAvatar>\n` +
      `    <KeptSetting>kept</KeptSetting>\n` +
      `    <TexturesDir>${escapeXml(texturesFolder)}</TexturesDir>\n</vantaro_tessiva_settings>\n`;
    fs.mkdirSync(path.dirname(this.preferencesPath), { recursive: true });
    fs.writeFileSync(this.preferencesPath, text);
    return text;
  }

  preferencesText() {
    try {
      return fs.readFileSync(this.preferencesPath, "utf8");
    } catch (error) {
      if (error.code === "ENOENT") return null;
      throw error;
    }
  }

  // The texts of the first elements of that name (escapes resolved).
  storedValue(key) {
    const text = this.preferencesText();
    const match = text && text.match(new RegExp(`<${key}>([^<]*)</${key}>`));
    return match ? unescapeXml(match[1]) : null;
  }

  transcript() {
    let text = "";
    try {
      text = fs.readFileSync(this.transcriptPath, "utf8");
    } catch (error) {
      if (error.code !== "ENOENT") throw error;
    }
    return text
      .split("\n")
      .filter((line) => line.trim() !== "")
      .map((line) => JSON.parse(line));
  }

  calls(name) {
    return this.transcript().filter((record) => record.call === name);
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// The simulator in the sandbox with the settings window served, and the
// page open in a fresh browser context. With holdValues the host is slow:
// the page gets no text from the host until releaseValues().
class Session {
  static async open(browser, sandbox, { bridgeFirst = false, holdValues = false } = {}) {
    const session = new Session(sandbox);
    await session.start(bridgeFirst);
    await session.openPage(browser, holdValues);
    return session;
  }

  constructor(sandbox) {
    this.sandbox = sandbox;
    this.output = [];
    this.requests = [];
    this.pageErrors = [];
  }

  start(bridgeFirst) {
    const args = [
      this.sandbox.root,
      "--",
      simulator,
      "--plugin",
      plugin,
      "--transcript",
      this.sandbox.transcriptPath,
      "--serve-window",
    ];
    if (bridgeFirst) args.push("--bridge-first");
    args.push("menu", "Settings");
    this.child = spawn(path.join(sourceDir, "devkit/sandbox-run"), args, { stdio: ["ignore", "pipe", "pipe"] });
    this.exit = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => resolve({ code, signal }));
    });
    this.child.stderr.on("data", (chunk) => this.output.push(`stderr: ${chunk}`));
    const lines = readline.createInterface({ input: this.child.stdout });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(this.failure("no window address printed")), sessionLimitMs);
      lines.on("line", (line) => {
        this.output.push(line);
        const match = line.match(/^window: (http:\/\/127\.0\.0\.1:\d+\/[^/\s]+\/settings\.html)\s*$/);
        if (match && !this.url) {
          this.url = match[1];
          clearTimeout(timer);
          resolve();
        }
      });
      this.exit.then(({ code, signal }) => {
        clearTimeout(timer);
        if (!this.url) reject(this.failure(`simulator ended (${code ?? signal}) before opening the window`));
      });
    });
  }

  async openPage(browser, holdValues) {
    this.context = await browser.newContext({ viewport: { width: 660, height: 80 } });
    if (holdValues) await this.holdValues();
    this.page = await this.context.newPage();
    this.page.on("request", (request) => this.requests.push({ method: request.method(), url: request.url() }));
    this.page.on("pageerror", (error) => this.pageErrors.push(String(error)));
    await this.page.goto(this.url);
    this.checkbox = this.page.getByLabel("Include avatar");
    this.folderField = this.page.getByLabel("Textures folder");
    this.saveButton = this.page.getByRole("button", { name: "Save" });
    this.cancelButton = this.page.getByRole("button", { name: "Cancel" });
  }

  // The bridge's polls reach the simulator, but their answers (the values
  // message first) reach the page only after releaseValues().
  async holdValues() {
    let release;
    const released = new Promise((resolve) => {
      release = resolve;
    });
    this.releaseValues = release;
    const held = async (route) => {
      let response;
      try {
        response = await route.fetch();
      } catch {
        return; // the page went away
      }
      await released;
      await route.fulfill({ response }).catch(() => undefined);
    };
    await this.context.route(/\/bridge\/next$/, held);
  }

  // The page's requests that carried a text to the host, so far.
  sentByPage() {
    return this.requests.filter((request) => request.method === "POST" && request.url.endsWith("/bridge/send"));
  }

  // Waits until the values message has been shown: the folder field holds
  // folder (every session here has a non-empty folder to show).
  async waitForValues(folder) {
    await this.page.waitForFunction(
      (expected) => document.getElementById("textures-folder").value === expected,
      folder,
      { timeout: sessionLimitMs },
    );
  }

  async shown() {
    return { includeAvatar: await this.checkbox.isChecked(), folder: await this.folderField.inputValue() };
  }

  // Waits for the simulator to end; its exit status.
  async ended() {
    let timer;
    const limit = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), sessionLimitMs);
    });
    const result = await Promise.race([this.exit, limit]);
    clearTimeout(timer);
    if (result === null) throw this.failure("the simulator did not end");
    return result;
  }

  // Waits until the transcript holds a record that matches.
  async waitForRecord(predicate, what) {
    const deadline = Date.now() + sessionLimitMs;
    for (;;) {
      const found = this.sandbox.transcript().find(predicate);
      if (found) return found;
      if (Date.now() > deadline) throw this.failure(`no ${what} in the transcript`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // Everything the page loaded came from the simulator's own address.
  foreignRequests() {
    const origin = new URL(this.url).origin;
    return this.requests.map((request) => request.url).filter((url) => new URL(url).origin !== origin);
  }

  failure(message) {
    return new Error(`${message}\nsimulator output:\n${this.output.join("\n")}`);
  }

  // The browser lets go of its connections to the simulator's server.
  async closePage() {
    if (this.context) await this.context.close();
    this.context = undefined;
  }

  async close() {
    await this.closePage();
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      await this.exit;
    }
  }
}

module.exports = {
  artifactsDir,
  defaultTexturesFolder,
  launchBrowser,
  makeSandbox,
  reboundHostName,
  Session,
};
