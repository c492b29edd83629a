#!/usr/bin/env bash
# The packages as a user gets them: builds the Debian packages
# (scripts/package), checks what each holds and needs, unpacks them into a
# clean root (dpkg -x, no container) and runs from there the tool, its man
# page and completion for every command, the recorder service's wrapper, the
# consumer in examples/consumer and the examples of docs/library.md (through
# find_package and pkg-config), and the Python module; then installs the
# module with pip into a venv, makes a wheel and uninstalls it.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
build=build/package
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

# Packages install under /usr, so they are built apart from the ci build
# (prefix /usr/local); with its flags, and through ccache without the build
# folder in the hash, its objects serve again.
export CCACHE_NOHASHDIR=true
scripts/package "$build" -DKORVETH_WERROR=ON >"$tmp/package.log" 2>&1 || { cat "$tmp/package.log"; exit 1; }
version=$(sed -n 's/^project(korveth_ulv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
deb() { echo "$build/$1_${version}_$arch.deb"; }

echo "-- the packages and what they need"
for p in libkorveth-ulv1 libkorveth-ulv-dev ulvstore python3-korveth-ulv; do
  [ -f "$(deb "$p")" ] || fail "no package $p"
  [ "$(dpkg-deb -f "$(deb "$p")" Package)" = "$p" ] || fail "$p: wrong Package field"
  contents=$(dpkg-deb -c "$(deb "$p")")
  grep -q "/usr/share/doc/$p/copyright$" <<<"$contents" || fail "$p: no copyright file"
done
for p in libkorveth-ulv-dev ulvstore python3-korveth-ulv; do
  dpkg-deb -f "$(deb "$p")" Depends | grep "libkorveth-ulv1 (= $version)" >/dev/null \
    || fail "$p does not depend on libkorveth-ulv1 (= $version)"
done
dpkg-deb -f "$(deb python3-korveth-ulv)" Depends | grep 'python3 (>= ' >/dev/null || fail "python3-korveth-ulv: no python3 dependency"
# Every dependency is one this system's packages satisfy.
apt-get install --simulate --no-download -qq "$PWD/$build"/*.deb >"$tmp/apt.log" 2>&1 \
  || { cat "$tmp/apt.log"; fail "the packages do not install on this system"; }

root=$tmp/root
for f in "$build"/*.deb "$build"/*.ddeb; do dpkg -x "$f" "$root"; done
lib=$root/usr/lib/$multiarch
for f in libkorveth_ulv.so libkorveth_ulv.so.1 libkorveth_ulv.so.$version \
         cmake/korveth_ulv/korveth_ulvConfig.cmake cmake/korveth_ulv/korveth_ulvConfigVersion.cmake \
         pkgconfig/korveth_ulv.pc; do
  [ -e "$lib/$f" ] || fail "missing: /usr/lib/$multiarch/$f"
done
for h in Store.h Inspect.h Persistence.h Platform.h Export.h Follow.h Failure.h logs/Logger.h; do
  [ -f "$root/usr/include/korveth/$h" ] || fail "missing header: $h"
done
objdump -p "$lib/libkorveth_ulv.so.$version" | grep 'SONAME *libkorveth_ulv.so.1$' >/dev/null || fail "wrong SONAME"

echo "-- stripped, with the debug symbols apart"
module=$(ls "$root"/usr/lib/python3/dist-packages/korveth_ulv.cpython-*.so)
for elf in "$root/usr/bin/ulvstore" "$lib/libkorveth_ulv.so.$version" "$module"; do
  ! readelf -S "$elf" | grep '\.debug_info' >/dev/null || fail "${elf#"$root"} is not stripped"
  id=$(readelf -n "$elf" | sed -n 's/.*Build ID: *//p')
  debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "no debug symbols for ${elf#"$root"}"
done

echo "-- the tool from the root"
tool=$root/usr/bin/ulvstore
[ "$("$tool" --version)" = "ulvstore $version" ] || fail "ulvstore --version: $("$tool" --version)"
"$tool" create "$tmp/tool.ulv" --total 10
"$tool" check "$tmp/tool.ulv" >/dev/null

echo "-- the man page and the completion for every command"
page=$root/usr/share/man/man1/ulvstore.1.gz
[ -s "$page" ] || fail "no man page"
MANWIDTH=200 man -l "$page" 2>/dev/null >"$tmp/man.txt"
completion=$root/usr/share/bash-completion/completions/ulvstore
bash -c "source '$completion' && complete -p ulvstore" >/dev/null || fail "the bash completion does not load"
complete_words() {  # what the completion offers after ulvstore WORDS... (the last one being completed)
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ulvstore; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$tool" "$@"
}
commands=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ "$(wc -w <<<"$commands")" -ge 14 ] || fail "ulvstore --help lists too few commands: $commands"
offered=$(complete_words "")
subcommands_of() { "$tool" "$@" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}'; }
check_command() {  # the man page's section and the completion of ulvstore WORDS...
  local name="$*" section options offered_options o s
  # The command's section of the man page: from its heading to the next.
  section=$(awk -v c="   ulvstore $name" '$0 == c {on = 1; next} on && /^   ulvstore |^[A-Z]/ {exit} on' "$tmp/man.txt")
  [ -n "$section" ] || fail "the man page has no section for $name"
  grep -qF -- "$("$tool" "$@" --help | head -1)" <<<"$section" || fail "the man page's $name lacks its summary"
  options=$("$tool" "$@" --help | sed -n '/^Options:/,/^$/p' \
    | grep -oE -- '^ +(-[A-Za-z],)?--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
  offered_options=$(complete_words "$@" "--")
  for o in $options; do
    grep -qx -- "$o" <<<"$offered_options" || fail "the completion lacks $name $o"
    grep -qE -- "(^|[ ,])$o([ ,{]|$)" <<<"$section" || fail "the man page's $name lacks $o"
  done
  for s in $(subcommands_of "$@"); do
    grep -qx -- "$s" <<<"$(complete_words "$@" "")" || fail "the completion lacks $name $s"
    check_command "$@" "$s"
  done
}
for c in $commands; do
  grep -qx -- "$c" <<<"$offered" || fail "the completion lacks the command $c"
  check_command "$c"
done
# SEE ALSO and FILES name only what is installed (or the system's own pages).
for f in $(sed -n '/^FILES/,/^EXAMPLES/p' "$tmp/man.txt" | grep -oE '/usr/[^ )]*'); do
  [ -e "$root$f" ] || fail "the man page names $f, which is not installed"
done
# Stores where a store is expected: *.ulv and folders, not other files.
mkdir -p "$tmp/files/sub" && touch "$tmp/files/a.ulv" "$tmp/files/b.txt"
stores=$(cd "$tmp/files" && complete_words info "" | sort | tr '\n' ' ')
[ "$stores" = "a.ulv sub " ] || fail "info offers '$stores', not the stores"
stores=$(cd "$tmp/files" && complete_words extract --from now a.ulv "" | sort | tr '\n' ' ')
[ "$stores" = "a.ulv sub " ] || fail "extract's OUT offers '$stores', not the stores"
dumps=$(cd "$tmp/files" && complete_words restore "" | sort | tr '\n' ' ')
[ "$dumps" = "a.ulv b.txt sub " ] || fail "restore's DUMP offers '$dumps', not every file"

echo "-- the recorder service"
unit=$root/usr/lib/systemd/system/ulvstore-record@.service
wrapper=$root/usr/libexec/ulvstore-record-service
[ -f "$unit" ] && [ -x "$wrapper" ] || fail "the systemd template or its wrapper is missing"
grep -qx "ExecStart=/usr/libexec/ulvstore-record-service" "$unit" || fail "the unit does not run the wrapper"
grep -qx "EnvironmentFile=/etc/ulvstore/%i.conf" "$unit" || fail "the unit does not read /etc/ulvstore/%i.conf"
# systemd's own check of the unit: every line it writes is a fault, but for
# the wrapper, which is in the root, not in /usr.
if command -v systemd-analyze >/dev/null; then
  SYSTEMD_UNIT_PATH=$root/usr/lib/systemd/system: systemd-analyze verify --man=no \
    ulvstore-record@x.service 2>&1 | grep -v 'ulvstore-record-service is not executable' >"$tmp/verify.log" || true
  [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log"; fail "systemd-analyze verify finds faults in the unit"; }
fi
service() { env -i PATH=/usr/bin:/bin ULVSTORE="$tool" "$@" "$wrapper"; }
service STORE="$tmp/svc.ulv" SOURCE="printf hello" OPTIONS="--total 10" 2>"$tmp/svc.log" \
  || { cat "$tmp/svc.log"; fail "the service did not record its source"; }
[ "$("$tool" cat "$tmp/svc.ulv")" = hello ] || fail "the service stored '$("$tool" cat "$tmp/svc.ulv")'"
grep -q "stopped at end of input: 1 slot written" "$tmp/svc.log" || fail "the service's log: $(cat "$tmp/svc.log")"
rc=0; service STORE="$tmp/svc.ulv" SOURCE="printf more; exit 3" 2>/dev/null || rc=$?
[ $rc = 3 ] || fail "a failed source gave the service status $rc, not 3"
rc=0; service SOURCE="true" 2>/dev/null || rc=$?
[ $rc = 2 ] || fail "a configuration without STORE gave status $rc, not 2"
# A FIFO: writers come and go; SIGTERM ends the recording with what came.
# (env execs the wrapper, which execs record: $! is the recorder.)
env -i PATH=/usr/bin:/bin ULVSTORE="$tool" STORE="$tmp/fifo.ulv" INPUT="$tmp/in.fifo" OPTIONS="--total 10" \
  "$wrapper" 2>"$tmp/fifo.log" &
pid=$!
for _ in $(seq 50); do [ -p "$tmp/in.fifo" ] && break; sleep 0.1; done
printf 'one;' >"$tmp/in.fifo"
printf 'two;' >"$tmp/in.fifo"
# Stored within an interval or two (a reader may read while record writes).
for _ in $(seq 50); do [ "$("$tool" cat "$tmp/fifo.ulv" 2>/dev/null)" = "one;two;" ] && break; sleep 0.1; done
kill -TERM $pid
wait $pid || fail "the service ended with $? on SIGTERM: $(cat "$tmp/fifo.log")"
[ "$("$tool" cat "$tmp/fifo.ulv")" = "one;two;" ] || fail "the FIFO's recording holds '$("$tool" cat "$tmp/fifo.ulv")'"

echo "-- C++ against the root: examples/consumer through find_package and pkg-config"
cmake -S examples/consumer -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$tmp/consumer" -j "$jobs" >/dev/null
mkdir -p "$tmp/run1"
LD_LIBRARY_PATH=$lib "$tmp/consumer/consumer" "$tmp/run1"
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion korveth_ulv)" = "$version" ] || fail "pkg-config gives $(pkg-config --modversion korveth_ulv)"
# shellcheck disable=SC2046
g++ -std=c++17 examples/consumer/main.cpp -o "$tmp/consumer-pc" \
  $(pkg-config --cflags --libs korveth_ulv) -Wl,-rpath,"$(pkg-config --variable=libdir korveth_ulv)"
mkdir -p "$tmp/run2"
"$tmp/consumer-pc" "$tmp/run2"

echo "-- the examples of docs/library.md, built as it says"
# The ```cpp block of docs/library.md that includes HEADER: the facade's
# example and Persistence's, each a whole program.
cpp_block() {
  awk -v want="#include <$1>" '/^```cpp$/ {on = 1; text = ""; next}
    on && /^```$/ {on = 0; if (index(text, want)) {printf "%s", text; exit}}
    on {text = text $0 "\n"}' docs/library.md
}
cpp_block korveth/Store.h >"$tmp/readme-store.cpp"
cpp_block korveth/Persistence.h >"$tmp/readme.cpp"
grep -q 'int main' "$tmp/readme-store.cpp" && grep -q 'int main' "$tmp/readme.cpp" \
  || fail "docs/library.md lacks its examples"
for example in readme-store readme; do
  # shellcheck disable=SC2046
  g++ -std=c++17 "$tmp/$example.cpp" -o "$tmp/$example" $(pkg-config --cflags --libs korveth_ulv) \
    -Wl,-rpath,"$(pkg-config --variable=libdir korveth_ulv)"
  mkdir -p "$tmp/run-$example"
  (cd "$tmp/run-$example" && "$tmp/$example" && "$tmp/$example")
done
# Without the rpath, LD_LIBRARY_PATH finds the library.
# shellcheck disable=SC2046
g++ -std=c++17 "$tmp/readme.cpp" -o "$tmp/readme-plain" $(pkg-config --cflags --libs korveth_ulv)
(cd "$tmp/run-readme" && LD_LIBRARY_PATH=$lib "$tmp/readme-plain")

echo "-- Python from the root"
site=$root/usr/lib/python3/dist-packages
PYTHONPATH=$site /usr/bin/python3 -c '
import importlib.metadata, sys, korveth_ulv
assert korveth_ulv.__file__.startswith(sys.argv[1]), korveth_ulv.__file__
assert importlib.metadata.version("korveth_ulv") == sys.argv[2], importlib.metadata.version("korveth_ulv")
' "$site" "$version"

echo "-- pip: the module into a venv, linked with the library in the root"
# Built in, the library's sources are the ones CMakeLists.txt lists.
[ "$(cd python && KORVETH_ULV_LIBRARY=bundled /usr/bin/python3 setup.py --version 2>/dev/null)" = "$version" ] \
  || fail "setup.py cannot find the library's sources: $(cd python && KORVETH_ULV_LIBRARY=bundled /usr/bin/python3 setup.py --version 2>&1)"
/usr/bin/python3 -m venv "$tmp/venv"
pip=$tmp/venv/bin/pip
# Nothing from the network: wheel from Debian's python3-wheel-whl, the rest
# from the venv's seed and pybind11-dev.
"$pip" install -q --no-index /usr/share/python-wheels/wheel-*.whl
cp -r python "$tmp/python"  # pip builds in the source folder
rm -rf "$tmp/python/build"
cp CMakeLists.txt "$tmp/"
# (Unoptimised: this build is for the install, not for speed.)
CFLAGS=-O0 KORVETH_ULV_LIBRARY=system "$pip" install -q --no-index --no-build-isolation "$tmp/python"
(cd "$tmp" && venv/bin/python -c '
import importlib.metadata, pathlib, sys, korveth_ulv
package = pathlib.Path(korveth_ulv.__file__).parent
assert package.name == "korveth_ulv" and "venv" in str(package), korveth_ulv.__file__
assert (package / "py.typed").exists() and (package / "__init__.pyi").exists(), sorted(package.iterdir())
assert importlib.metadata.version("korveth_ulv") == sys.argv[1], importlib.metadata.version("korveth_ulv")
with korveth_ulv.Store("pip.ulv", "w", total_time=10) as store:
    store.write(b"from pip")
assert [bytes(s.data) for s in korveth_ulv.Store("pip.ulv").slots()] == [b"from pip"]
' "$version")
CFLAGS=-O0 KORVETH_ULV_LIBRARY=system \
  "$pip" wheel -q --no-index --no-build-isolation --no-deps -w "$tmp/wheels" "$tmp/python"
wheel=$(ls "$tmp/wheels"/korveth_ulv-"$version"-*.whl)
listing=$(/usr/bin/python3 -m zipfile -l "$wheel")
for f in korveth_ulv/py.typed korveth_ulv/__init__.pyi; do
  grep -q "^$f " <<<"$listing" || fail "the wheel lacks $f"
done
# mypy finds the installed package's types (py.typed) by itself.
if /usr/bin/python3 -c 'import mypy' 2>/dev/null; then
  typed() { (cd "$tmp" && /usr/bin/python3 -m mypy --python-executable "$tmp/venv/bin/python" \
    --no-incremental --strict -c "$1" >"$tmp/mypy.log" 2>&1); }
  typed 'import korveth_ulv
n: int = len(korveth_ulv.Store("s.ulv"))' || { cat "$tmp/mypy.log"; fail "mypy does not see the installed module's types"; }
  ! typed 'import korveth_ulv
n: int = korveth_ulv.Store("s.ulv").no_such_attribute' || fail "mypy takes any attribute of the installed module"
fi
"$pip" uninstall -q -y korveth_ulv
! "$tmp/venv/bin/python" -c 'import korveth_ulv' 2>/dev/null || fail "pip uninstall left the module"
echo "package: ok"
