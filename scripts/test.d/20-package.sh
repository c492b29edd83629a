#!/usr/bin/env bash
# Installs the library, headers, tool, CMake package and pkg-config file into
# a temporary prefix, then builds and runs the consumer in examples/consumer
# against it, once through find_package and once through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
build=build/package
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVETH_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
cmake --build "$build" -j "$jobs" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
# Installing elsewhere than the configured prefix must still give a working package.
cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$prefix/lib
for f in libkorveth_ulv.so libkorveth_ulv.so.1 libkorveth_ulv.so.1.0.0 \
         cmake/korveth_ulv/korveth_ulvConfig.cmake cmake/korveth_ulv/korveth_ulvConfigVersion.cmake \
         pkgconfig/korveth_ulv.pc; do
  [ -e "$lib/$f" ] || { echo "missing from the install: lib/$f" >&2; exit 1; }
done
for h in Persistence.h Platform.h BinarySearch.h Export.h Store.h Follow.h Failure.h logs/Logger.h; do
  [ -f "$prefix/include/korveth/$h" ] || { echo "missing header: $h" >&2; exit 1; }
done
objdump -p "$lib/libkorveth_ulv.so.1.0.0" | grep -q 'SONAME *libkorveth_ulv.so.1$' \
  || { echo "wrong SONAME" >&2; exit 1; }

# The man page and the bash completion come with the tool.
for f in share/man/man1/ulvstore.1 share/bash-completion/completions/ulvstore; do
  [ -s "$prefix/$f" ] || { echo "missing from the install: $f" >&2; exit 1; }
done
man -l "$prefix/share/man/man1/ulvstore.1" 2>/dev/null | grep -q 'ulvstore extract' \
  || { echo "the man page lacks the commands' help" >&2; exit 1; }
bash -c "source '$prefix/share/bash-completion/completions/ulvstore' && complete -p ulvstore" \
  >/dev/null || { echo "the bash completion does not load" >&2; exit 1; }

# The completion offers every command of `ulvstore --help` and every long
# option of each command's own --help.
tool=$prefix/bin/ulvstore
complete_words() {  # the words the completion offers after ulvstore WORDS...
  bash -c 'source "$1"; shift; COMP_WORDS=(ulvstore "$@"); COMP_CWORD=$#; _ulvstore; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/ulvstore" "$@"
}
commands=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ -n "$commands" ] || { echo "no commands in ulvstore --help" >&2; exit 1; }
offered=$(complete_words "")
for c in $commands; do
  grep -qx -- "$c" <<<"$offered" || { echo "the completion lacks the command $c" >&2; exit 1; }
  options=$("$tool" "$c" --help | sed -n '/^Options:/,/^$/p' \
    | grep -oE -- '^ +(-[A-Za-z],)?--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
  offered_options=$(complete_words "$c" "--")
  for o in $options; do
    grep -qx -- "$o" <<<"$offered_options" \
      || { echo "the completion lacks $c $o" >&2; exit 1; }
  done
done

# The installed tool finds the installed library by itself.
"$prefix/bin/ulvstore" --version
"$prefix/bin/ulvstore" create "$tmp/tool.ulv" --total 10
"$prefix/bin/ulvstore" check "$tmp/tool.ulv"

echo "-- consumer through find_package"
cmake -S examples/consumer -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer" -j "$jobs" >/dev/null
mkdir -p "$tmp/run1"
"$tmp/consumer/consumer" "$tmp/run1"

echo "-- consumer through pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion korveth_ulv)" = 1.0.0 ]
# shellcheck disable=SC2046
g++ -std=c++17 examples/consumer/main.cpp -o "$tmp/consumer-pc" \
  $(pkg-config --cflags --libs korveth_ulv) -Wl,-rpath,"$(pkg-config --variable=libdir korveth_ulv)"
mkdir -p "$tmp/run2"
"$tmp/consumer-pc" "$tmp/run2"

echo "-- the library examples of docs/library.md, built as it says"
# The Nth ```cpp block of docs/library.md: the facade's example, then Persistence's.
cpp_block() { awk -v want="$1" '/^```cpp$/ {n++; on = n == want; next} /^```$/ {on = 0} on' docs/library.md; }
cpp_block 1 >"$tmp/readme-store.cpp"
cpp_block 2 >"$tmp/readme.cpp"
grep -q 'korveth/Store.h' "$tmp/readme-store.cpp" && grep -q 'korveth/Persistence.h' "$tmp/readme.cpp" \
  || { echo "docs/library.md lacks its examples" >&2; exit 1; }
# shellcheck disable=SC2046
g++ -std=c++17 "$tmp/readme-store.cpp" -o "$tmp/readme-store" $(pkg-config --cflags --libs korveth_ulv) \
  -Wl,-rpath,"$(pkg-config --variable=libdir korveth_ulv)"
mkdir -p "$tmp/run4"
(cd "$tmp/run4" && "$tmp/readme-store" && "$tmp/readme-store")
# shellcheck disable=SC2046
g++ -std=c++17 "$tmp/readme.cpp" -o "$tmp/readme" $(pkg-config --cflags --libs korveth_ulv) \
  -Wl,-rpath,"$(pkg-config --variable=libdir korveth_ulv)"
mkdir -p "$tmp/run3"
(cd "$tmp/run3" && "$tmp/readme")
# Without the rpath, LD_LIBRARY_PATH finds the library.
# shellcheck disable=SC2046
g++ -std=c++17 "$tmp/readme.cpp" -o "$tmp/readme-plain" $(pkg-config --cflags --libs korveth_ulv)
(cd "$tmp/run3" && LD_LIBRARY_PATH="$(pkg-config --variable=libdir korveth_ulv)" "$tmp/readme-plain")
echo "package: ok"
