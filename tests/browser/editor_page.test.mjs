// The editor page in a real browser: headless Chromium opens "/", an article is typed into
// the textarea and sent, and the HTML line that the service prints on standard output is
// checked byte for byte. Once with scripts off (the plain form post) and once with scripts
// on (the draft kept in local storage, sending with Ctrl+Enter).
//
// Environment: EDITOR_BUILD (build directory), EDITOR_ROOT (working directory holding
// website/templates), EDITOR_SCREENSHOT (optional path for a screenshot of the page).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

const root = process.env.EDITOR_ROOT ?? process.cwd();
const build = process.env.EDITOR_BUILD ?? path.join(root, "build");
const screenshot = process.env.EDITOR_SCREENSHOT ?? "";
const kArticle = "# Hello\n\nSome *text*.";
const kLine = "<h1>Hello</h1>\n<p>Some <em>text</em>.</p>\n\n";
const kWaitMs = 10000;

let service;
let stdout = "";
let origin;

function FreePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function Connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

async function Until(what, condition) {
  const deadline = Date.now() + kWaitMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function FindOnPath(names) {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error(`none of ${names.join(", ")} found on PATH`);
}

// A browser with a new, empty profile; scripts on or off.
async function OpenBrowser(javaScriptEnabled) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "editor-browser-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: FindOnPath(["chromium", "chromium-browser"]),
    headless: true,
    javaScriptEnabled,
    viewport: { width: 1000, height: 760 },
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  context.setDefaultTimeout(kWaitMs);
  return {
    page: context.pages()[0] ?? (await context.newPage()),
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function OpenEditor(page) {
  const reply = await page.goto(`${origin}/`);
  assert.equal(reply.status(), 200);
  assert.equal(reply.headers()["content-type"], "text/html; charset=utf-8");
  return page.getByLabel("Article (Markdown)");
}

// Waits for the service to print `expected` in all; then the output must be exactly that.
async function ExpectStdout(expected) {
  await Until("the article on standard output", () => stdout.length >= expected.length);
  assert.equal(stdout, expected);
}

before(async () => {
  const port = await FreePort();
  origin = `http://127.0.0.1:${port}`;
  service = spawn(path.join(build, "tests/support/editor_for_tests"), [], {
    cwd: root,
    env: { ...process.env, EDITOR_TEST_ADDRESS: `127.0.0.1:${port}` },
    stdio: ["ignore", "pipe", "inherit"],
  });
  service.stdout.setEncoding("utf8");
  service.stdout.on("data", (chunk) => { stdout += chunk; });
  await Until("the service to listen", () => Connects(port));
});

after(() => {
  service?.kill();
});

test("with scripts off, the form posts the article and its HTML is printed", async () => {
  const browser = await OpenBrowser(false);
  try {
    const { page } = browser;
    const textarea = await OpenEditor(page);
    assert.equal(await textarea.getAttribute("name"), "editor-textarea");
    await textarea.fill(kArticle);
    const [reply] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${origin}/finished-edit/`),
      page.getByRole("button", { name: "Send article" }).click(),
    ]);
    assert.equal(reply.status(), 200);
    assert.equal(reply.request().method(), "POST");
    assert.equal(await reply.text(), "");
    await ExpectStdout(kLine);
  } finally {
    await browser.close();
  }
});

test("with scripts on, the draft survives a reload and Ctrl+Enter sends it", async () => {
  const browser = await OpenBrowser(true);
  try {
    const { page } = browser;
    let textarea = await OpenEditor(page);
    await textarea.pressSequentially(kArticle);
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
    textarea = await OpenEditor(page);
    assert.equal(await textarea.inputValue(), kArticle);
    const [reply] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${origin}/finished-edit/`),
      textarea.press("Control+Enter"),
    ]);
    assert.equal(reply.status(), 200);
    await ExpectStdout(kLine + kLine);
    textarea = await OpenEditor(page);
    assert.equal(await textarea.inputValue(), "", "a sent article leaves no draft");
  } finally {
    await browser.close();
  }
});
