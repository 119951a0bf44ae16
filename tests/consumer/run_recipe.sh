#!/usr/bin/env bash
# Runs the README's embedding recipe as written: the fenced blocks of its
# "Embedding the library" section, in a fresh directory that holds the
# checkout as vek_engine. File blocks start with a comment naming the file
# they are; shell blocks run in order. Then checks that the host really
# processed audio and that it reports a path that is no model file.
#   run_recipe.sh <source dir>
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vek-recipe.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP  # a timeout or ^C still removes the directory
ln -s "$src" "$work/vek_engine"

# One block per file in $work/blocks: NN.sh, NN.cmake, NN.cpp.
mkdir "$work/blocks"
awk -v out="$work/blocks" '
  /^## / { in_section = ($0 == "## Embedding the library"); next }
  !in_section { next }
  /^```/ {
    if (file) { close(file); file = "" }
    else if (length($0) > 3) { file = sprintf("%s/%02d.%s", out, ++n, substr($0, 4)) }
    next
  }
  file { print > file }
' "$src/README.md"

shell_blocks=()
for block in "$work"/blocks/*; do
  case "$block" in
    *.sh) shell_blocks+=("$block") ;;
    *)
      # The first line is a comment naming the file: "# host/CMakeLists.txt", "// host/main.cpp".
      name=$(head -n 1 "$block" | sed -E 's@^(#|//) *@@')
      mkdir -p "$work/$(dirname "$name")"
      cp "$block" "$work/$name"
      ;;
  esac
done
if [ ${#shell_blocks[@]} -lt 2 ] || [ ! -f "$work/host/CMakeLists.txt" ] || [ ! -f "$work/host/main.cpp" ]; then
  echo "the README's embedding recipe is incomplete: ${#shell_blocks[@]} shell blocks, files: $(cd "$work" && find host -type f 2>/dev/null | tr '\n' ' ')" >&2
  exit 1
fi

cd "$work"
for block in "${shell_blocks[@]}"; do
  echo "+ running $(basename "$block"):"
  cat "$block"
  bash -euo pipefail "$block" | tee "$work/output"
done

# The last block runs the host on the shipped model: its last output sample
# must be a number other than zero.
last=$(tail -n 1 "$work/output")
if ! awk -v v="$last" 'BEGIN { exit !(v + 0 == v && v + 0 != 0) }'; then
  echo "expected a non-zero output sample from the host, got: '$last'" >&2
  exit 1
fi

# A path that does not exist gives no model: the host must say so, not crash.
set +e
message=$(host-build/host "$work/missing.vek" 2>&1)
status=$?
set -e
if [ $status -ne 1 ] || [[ "$message" != *"is not a model file"* ]]; then
  echo "expected exit 1 and 'is not a model file' for a missing model, got $status: $message" >&2
  exit 1
fi
echo "recipe ok: last sample $last"
