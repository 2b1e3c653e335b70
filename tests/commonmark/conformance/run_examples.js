#!/usr/bin/env node
// Conformance runner: feeds every CommonMark 0.31.2 example (from the npm
// package commonmark-spec, pinned in package-lock.json) through the convert
// tool and compares its output with the example's HTML.
//
//   node run_examples.js /path/to/build/convert --packages=DIR [--verbose] [--only=N,M]
//
// DIR is where the example package is installed (the build tree's
// tests/commonmark/conformance); --print-package only installs it there and
// prints its directory.
//
// The expected HTML is first brought to this converter's fixed output form:
// void elements in HTML form ("<hr>", "<br>", "<img ...>"). Examples whose
// expected HTML passes raw HTML through are left out by a rule (rawHtmlReason),
// because this converter writes "<!-- raw HTML omitted -->" in its place.
// Every other example must match, except the few in kDifferences, where this
// converter's settled behaviour differs from the reference output on purpose.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

const here = __dirname;

// Examples whose output differs on purpose, by number, each with its reason.
// Empty: this converter's deliberate departures (a list marker before a
// carriage return, the second comment after an HTML block's closing line, "<!"
// with a lower-case letter) show in no example outside the raw HTML rule.
const kDifferences = {
};

// The only elements that this converter writes.
const kEmittedTags = new Set([
  'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'pre', 'code', 'blockquote', 'ul', 'ol',
  'li', 'em', 'strong', 'a', 'img', 'br',
]);

// Returns why an example's expected HTML holds raw HTML copied from its
// Markdown, or null. Raw HTML is: a comment, declaration, processing
// instruction or CDATA section; an element that this converter never writes;
// or a tag that stands in the Markdown exactly as in the expected HTML.
function rawHtmlReason(example) {
  const rawMarker = /<!--|<![A-Za-z[]|<\?/.exec(example.html);
  if (rawMarker) return `holds "${rawMarker[0]}"`;
  const namePattern = /<\/?([A-Za-z][A-Za-z0-9-]*)/g;
  for (let m; (m = namePattern.exec(example.html)) !== null;) {
    const name = m[1].toLowerCase();
    if (!kEmittedTags.has(name)) return `holds the element "${name}"`;
  }
  const tagPattern = /<\/?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?\/?>/g;
  for (let m; (m = tagPattern.exec(example.html)) !== null;) {
    if (example.markdown.includes(m[0])) return `copies the tag "${m[0]}"`;
  }
  return null;
}

// The expected HTML in this converter's output form.
function normaliseExpected(html) {
  return html.replace(/<(hr|br|img)(\s[^<>]*?)?\s*\/>/g,
                      (_, name, attrs) => `<${name}${(attrs || '').trimEnd()}>`);
}

// Installs the pinned example package into `packages` (a directory under the
// build tree; nothing is installed into the source tree) on first use and
// returns the package's directory.
function examplePackage(packages) {
  const moduleDir = path.join(packages, 'node_modules', 'commonmark-spec');
  if (!fs.existsSync(moduleDir)) {
    fs.mkdirSync(packages, { recursive: true });
    for (const file of ['package.json', 'package-lock.json']) {
      fs.copyFileSync(path.join(here, file), path.join(packages, file));
    }
    childProcess.execFileSync('npm', ['ci', '--silent', '--no-audit', '--no-fund'], {
      cwd: packages,
      stdio: 'inherit',
    });
  }
  return moduleDir;
}

function loadExamples(packages) {
  const moduleDir = examplePackage(packages);
  // The example text shows each tab as "→".
  return require(moduleDir).tests.map((t) => ({
    number: t.number,
    section: t.section,
    markdown: t.markdown.replace(/→/g, '\t'),
    html: t.html.replace(/→/g, '\t'),
  }));
}

function main() {
  const args = process.argv.slice(2);
  const packagesArg = args.find((a) => a.startsWith('--packages='));
  const convert = args.find((a) => !a.startsWith('--'));
  if (!packagesArg || (!convert && !args.includes('--print-package'))) {
    console.error('usage: run_examples.js CONVERT --packages=DIR [--verbose] [--only=N,M]\n' +
                  '       run_examples.js --packages=DIR --print-package');
    process.exit(2);
  }
  const packages = path.resolve(packagesArg.slice('--packages='.length));
  if (args.includes('--print-package')) {
    console.log(examplePackage(packages));
    return;
  }
  const verbose = args.includes('--verbose');
  const onlyArg = args.find((a) => a.startsWith('--only='));
  const only = onlyArg ? new Set(onlyArg.slice(7).split(',').map(Number)) : null;

  let passed = 0;
  const skipped = [];
  const differences = [];
  const failures = [];
  for (const example of loadExamples(packages)) {
    if (only && !only.has(example.number)) continue;
    const reason = rawHtmlReason(example);
    if (reason) {
      skipped.push(example.number);
      if (verbose) console.log(`skip ${example.number}: ${reason}`);
      continue;
    }
    const run = childProcess.spawnSync(convert, [], { input: example.markdown });
    if (run.error) throw run.error;
    const actual = run.stdout.toString('utf8');
    const expected = normaliseExpected(example.html);
    const same = run.status === 0 && actual === expected;
    if (example.number in kDifferences) {
      if (same) {
        failures.push({ example, actual, expected,
                        note: 'now matches; drop it from kDifferences' });
      } else {
        differences.push(example.number);
      }
    } else if (same) {
      passed++;
    } else {
      failures.push({ example, actual, expected, note: `exit status ${run.status}` });
    }
  }

  for (const f of failures) {
    console.log(`FAIL example ${f.example.number} (${f.example.section}): ${f.note}`);
    console.log(`  markdown: ${JSON.stringify(f.example.markdown)}`);
    console.log(`  expected: ${JSON.stringify(f.expected)}`);
    console.log(`  actual:   ${JSON.stringify(f.actual)}`);
  }
  console.log(`passed ${passed}, skipped by the raw HTML rule ${skipped.length}, ` +
              `settled differences ${differences.length} [${differences.join(', ')}], ` +
              `failed ${failures.length}`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main();
