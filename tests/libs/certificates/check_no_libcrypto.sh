#!/usr/bin/env bash
# The certificate library and the digest and signature library compute with
# their own code; libcrypto serves only the tests as an oracle. Fails when
# the shared library needs libcrypto, or when the static library refers to a
# symbol that libcrypto defines.
# Usage: check_no_libcrypto.sh <libCertificates.so> <libAuthCrypto.a> <libcrypto.so>
set -euo pipefail
shared=$1 archive=$2 libcrypto=$3
if readelf -d "$shared" | grep NEEDED | grep -i libcrypto; then
  echo "$shared needs libcrypto" >&2
  exit 1
fi
crypto_symbols=$(mktemp)
trap 'rm -f "$crypto_symbols"' EXIT
nm -D --defined-only "$libcrypto" | awk '{print $NF}' | sed 's/@.*//' | sort -u > "$crypto_symbols"
used=$(nm -u "$archive" | awk '{print $NF}' | sed 's/@.*//' | sort -u | comm -12 - "$crypto_symbols")
if [ -n "$used" ]; then
  echo "$archive refers to libcrypto symbols:" >&2
  echo "$used" >&2
  exit 1
fi
echo "neither $(basename "$shared") nor $(basename "$archive") uses libcrypto"
