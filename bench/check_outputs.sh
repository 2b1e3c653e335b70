#!/usr/bin/env bash
# Compares two builds of the convert tool byte for byte: on the benchmark
# corpus (when bench/corpus/corpus.md is there), on every adversarial input of
# convert_bench, and on every CommonMark example (raw HTML ones included), each
# fed once from a file and once through a pipe. Prints one line per set and
# fails on the first difference.
#
#   bench/check_outputs.sh OLD_CONVERT NEW_CONVERT [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "${1:?old convert}")
new=$(realpath "${2:?new convert}")
build=$(cd "${3:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Converts every file of the list with both tools, from the file and through a
# pipe; stops at the first difference.
compare() {
  local set=$1 count=0
  shift
  for input in "$@"; do
    "$old" <"$input" >"$work/old"
    for way in file pipe; do
      if [ $way = file ]; then "$new" <"$input" >"$work/new"; else cat "$input" | "$new" >"$work/new"; fi
      if ! cmp -s "$work/old" "$work/new"; then
        echo "$set: $(basename "$input") differs (input through a $way)" >&2
        cmp "$work/old" "$work/new" >&2 || true
        exit 1
      fi
    done
    count=$((count + 1))
  done
  echo "$set: $count inputs, same output from a file and through a pipe"
}

if [ -f "$root/bench/corpus/corpus.md" ]; then
  compare corpus "$root/bench/corpus/corpus.md"
else
  echo "corpus: none (bench/corpus/make_corpus.sh builds it)"
fi

"$build/bench/convert_bench" --write_inputs="$work/adversarial"
compare adversarial "$work/adversarial"/*.md

package=$(node "$root/tests/commonmark/conformance/run_examples.js" \
  --packages="$build/tests/commonmark/conformance" --print-package)
mkdir "$work/examples"
node -e '
  const fs = require("fs");
  for (const t of require(process.argv[1]).tests) {
    fs.writeFileSync(`${process.argv[2]}/${String(t.number).padStart(3, "0")}.md`,
                     t.markdown.replace(/→/g, "\t"));
  }' "$package" "$work/examples"
compare examples "$work/examples"/*.md
