#!/bin/sh
# Builds the libFuzzer targets into build-fuzz/ (or $1) and, with "run", runs each for
# $FUZZ_SECONDS seconds (60 by default). Not part of `make test`.
#
# The code is C++23, which Debian's clang 14 cannot compile (its <expected> needs newer
# concepts support), so the targets are compiled by g++ with AddressSanitizer and
# -fsanitize-coverage=trace-pc, and linked with clang's libFuzzer runtime through
# gcc_coverage.c, which turns that coverage into the counters libFuzzer reads.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
[ "${1:-}" = run ] && out=$root/build-fuzz
mkdir -p "$out"
fuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | tail -n 1)
if [ -z "$fuzzer" ]; then
  echo "fuzz/build.sh: libFuzzer not found (install libclang-rt-14-dev)" >&2
  exit 1
fi
flags="-std=c++23 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fsanitize-coverage=trace-pc -I$root"
platform="error format unicode json files time encoding"
objs=""
for f in $platform; do objs="$objs $root/internal/platform/$f.cpp"; done
objs="$objs $root/internal/store/text.cpp $root/internal/store/note.cpp $root/internal/vault/vault.cpp"
libs="-lre2 -licuuc -lcrypto -lboost_json -lpthread"
gcc -O2 -c -o "$out/gcc_coverage.o" "$root/fuzz/gcc_coverage.c"
for t in page_fuzz open_fuzz; do
  g++ $flags -o "$out/$t" "$out/gcc_coverage.o" "$root/fuzz/$t.cpp" $objs "$fuzzer" $libs \
    -Wl,--allow-multiple-definition
done
echo "built $out/page_fuzz $out/open_fuzz"

if [ "${1:-}" = run ] || [ "${2:-}" = run ]; then
  for t in page_fuzz open_fuzz; do
    mkdir -p "$out/corpus-$t"
    "$out/$t" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 "$out/corpus-$t" \
      "$root/fuzz/seeds-$t"
  done
fi
