#!/bin/sh
# Builds the converter benchmark's corpus: real Markdown documents (the
# CommonMark document with its examples and the README.md files of an npm
# install tree), concatenated and repeated to about 10 MB.
#
#   bench/corpus/make_corpus.sh [OUTPUT]     (default: bench/corpus/corpus.md)
#
# Needs node/npm. The npm packages (and the CommonMark example package) are
# installed into a temporary directory that is removed afterwards.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
output=${1:-$here/corpus.md}
target_bytes=${CORPUS_BYTES:-10000000}
packages="express eslint yargs commander"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The example package pinned by the conformance test, installed like it does.
examples=$(node "$root/tests/commonmark/conformance/run_examples.js" --packages="$tmp/examples" \
  --print-package)
(cd "$tmp" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund $packages >/dev/null)

# One pass of documents, in a stable order.
{
  cat "$examples"/*.txt  # the package's one text file: the CommonMark document and its examples
  find "$tmp/examples/node_modules" "$tmp/node_modules" -iname 'README.md' -type f | LC_ALL=C sort |
    while read -r f; do cat "$f"; printf '\n\n'; done
} >"$tmp/pass.md"

pass_bytes=$(wc -c <"$tmp/pass.md")
: >"$output"
written=0
while [ "$written" -lt "$target_bytes" ]; do
  cat "$tmp/pass.md" >>"$output"
  written=$((written + pass_bytes))
done
echo "$output: $(wc -c <"$output") bytes ($pass_bytes bytes per pass," \
  "$(grep -c '' "$tmp/pass.md") lines)"
