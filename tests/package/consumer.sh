#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the example as an
# outside project would: with find_package (shared, then static) and with
# pkg-config (shared, then static). Each program must link the library the
# way it asked for and clean a generated image.
#   consumer.sh BUILD_DIR EXAMPLE_SOURCE_DIR SAMPLE_GENERATOR CXX CXXFLAGS LDFLAGS
set -euo pipefail
build=$1 source=$2 make_samples=$3 cxx=$4 cxxflags=$5 ldflags=$6
for tool in pkg-config readelf; do
    command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failed=0
fail() { echo "$*"; failed=1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
"$make_samples" "$work"
printf 'plain text\n' > "$work/notes.txt"

libdir=$(dirname "$(find "$prefix" -name libquorlix.a)")
[[ -d $libdir ]] || { echo "no libquorlix.a installed"; exit 1; }
version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/quorlix.pc")
for file in bin/quorlix include/quorlix/quorlix.hpp \
            "${libdir#$prefix/}/libquorlix.so.$version" \
            "${libdir#$prefix/}/libquorlix.so.${version%%.*}" "${libdir#$prefix/}/libquorlix.so" \
            "${libdir#$prefix/}/cmake/quorlix/quorlixConfig.cmake" \
            "${libdir#$prefix/}/cmake/quorlix/quorlixConfigVersion.cmake" \
            share/man/man1/quorlix.1.gz share/bash-completion/completions/quorlix \
            share/fish/vendor_completions.d/quorlix.fish; do
    [[ -e $prefix/$file ]] || fail "not installed: $file"
done
# site-functions, or vendor-completions for a build configured for /usr
compgen -G "$prefix/share/zsh/*/_quorlix" >/dev/null || fail "not installed: the zsh completion"
soname=$(readelf -d "$libdir/libquorlix.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == "libquorlix.so.${version%%.*}" ]] || fail "soname is '$soname'"
readelf -d "$libdir/libquorlix.so.$version" | grep -q 'NEEDED.*libutf8proc' || fail "the shared library does not link utf8proc"

# check PROGRAM HOW SHARED: PROGRAM links libquorlix.so dynamically when
# SHARED is yes and not at all otherwise, then cleans a sample and refuses
# a text file with the unsupported kind.
check() {
    local program=$1 how=$2 shared=$3 code=0
    if readelf -d "$program" | grep -q 'NEEDED.*libquorlix'; then
        [[ $shared == yes ]] || fail "$how: linked the shared library"
    else
        [[ $shared == no ]] || fail "$how: did not link the shared library"
    fi
    "$program" "$work/sample.jpg" "$work/clean-$how.jpg" >"$work/$how.out" 2>&1 || fail "$how: clean failed: $(cat "$work/$how.out")"
    "$program" "$work/notes.txt" "$work/out" >/dev/null 2>&1 || code=$?
    [[ $code -eq 1 ]] || fail "$how: a text file gave exit $code, not the unsupported kind"
}

cmake_consumer() {  # NAME [cmake options...]
    local name=$1
    shift
    if ! cmake -S "$source" -B "$work/$name" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
            "$@" >"$work/$name.log" 2>&1 || ! cmake --build "$work/$name" >>"$work/$name.log" 2>&1; then
        cat "$work/$name.log"
        fail "$name: the consumer project did not build"
        return 1
    fi
}
cmake_consumer find-package-shared && check "$work/find-package-shared/clean_in_memory" find-package-shared yes
cmake_consumer find-package-static -Dquorlix_USE_STATIC_LIBS=ON &&
    check "$work/find-package-static/clean_in_memory" find-package-static no

# The version file: 1.x is accepted, 2 is not.
mkdir -p "$work/version"
cat > "$work/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(version_check LANGUAGES NONE)
find_package(quorlix 1.0 REQUIRED CONFIG)
find_package(quorlix 2 QUIET CONFIG)
if(quorlix_FOUND)
  message(FATAL_ERROR "quorlix was accepted as version 2")
endif()
CMAKE
cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/version.log" 2>&1 ||
    { cat "$work/version.log"; fail "find_package version check"; }

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
if $cxx -std=c++20 $cxxflags "$source/clean_in_memory.cpp" -o "$work/pc-shared" \
        $(pkg-config --cflags --libs quorlix) -Wl,-rpath,"$libdir" $ldflags; then
    check "$work/pc-shared" pkg-config-shared yes
else
    fail "pkg-config-shared: did not build"
fi
# -Bstatic picks the archives; --static adds utf8proc from Requires.private.
# A library installed without an archive (p11-kit and libunistring, which
# GnuTLS needs for PDF support) is linked shared after them.
archived=() shared=() dirs=()
has_archive() {  # name
    local dir
    for dir in "${dirs[@]}"; do [[ -e $dir/lib$1.a ]] && return 0; done
    [[ $($cxx -print-file-name="lib$1.a") == /* ]]
}
for flag in $(pkg-config --static --libs quorlix); do
    [[ $flag == -L* ]] && dirs+=("${flag#-L}")
    if [[ $flag == -l* ]] && ! has_archive "${flag#-l}"; then
        shared+=("$flag")
    else
        archived+=("$flag")
    fi
done
# shellcheck disable=SC2046,SC2086
if $cxx -std=c++20 $cxxflags "$source/clean_in_memory.cpp" -o "$work/pc-static" $(pkg-config --cflags quorlix) \
        -Wl,-Bstatic "${archived[@]}" -Wl,-Bdynamic "${shared[@]}" $ldflags; then
    check "$work/pc-static" pkg-config-static no
    readelf -d "$work/pc-static" | grep -q 'NEEDED.*libutf8proc' && fail "pkg-config-static: utf8proc linked dynamically"
else
    fail "pkg-config-static: did not build"
fi
exit $failed
