#!/usr/bin/env bash
# Runs the generator into a fresh folder and compares it with the committed output.
# Usage: check_output.sh <testpki program> <scratch folder> <committed folder>
set -euo pipefail
generator=$1 scratch=$2 committed=$3
rm -rf "$scratch"
mkdir -p "$scratch"
"$generator" "$scratch"
if ! diff -r "$scratch" "$committed"; then
  echo "testpki output differs from $committed: run '$generator $committed' and commit the result" >&2
  exit 1
fi
echo "testpki output matches $committed"
