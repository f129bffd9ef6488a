#!/usr/bin/env bash
# Installs the Debian packages that scripts/package.sh built, then uses them
# as a user would: the program's version, a clean of a generated image, the
# manual page and completions in place, and the example built against the
# installed library with find_package and with pkg-config. Packages this
# test installed are removed afterwards. Needs root (CI runs as root); skips
# otherwise.
#   deb_test.sh PACKAGE_BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
    echo "deb_test: skipped (installing packages needs root)"
    exit 0
fi
shopt -s nullglob
debs=("$build"/quorlix_*.deb "$build"/libquorlix[0-9]*.deb "$build"/libquorlix-dev_*.deb)
[[ ${#debs[@]} -eq 3 ]] || { echo "deb_test: expected three packages in $build, found ${#debs[@]}"; exit 1; }
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done

work=$(mktemp -d)
installed_before=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && installed_before+=("$pkg")
done
cleanup() {
    rm -rf "$work"
    if [[ ${#installed_before[@]} -eq 0 ]]; then
        dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT

failed=0
fail() { echo "deb_test: $*"; failed=1; }

export DEBIAN_FRONTEND=noninteractive
if ! dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1; then
    # Missing dependencies on a fresh machine: let apt bring them in.
    apt-get install -f -y -qq >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the packages do not install"; exit 1; }
fi
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" | grep -q "install ok installed" || fail "$pkg is not installed"
    [[ $pkg == *-dev ]] && continue
    dpkg-query -W -f='${Depends}' "$pkg" | grep -q libutf8proc2 || fail "$pkg does not depend on libutf8proc2"
done

# ---- the program ------------------------------------------------------------------
version=$(dpkg-query -W -f='${Version}' quorlix)
[[ $(command -v quorlix) == /usr/bin/quorlix ]] || fail "quorlix is not /usr/bin/quorlix"
said=$(/usr/bin/quorlix -version 2>&1) || fail "quorlix -version failed"
[[ $said == *"v$version"* ]] || fail "quorlix -version says '$said', not v$version"

"$build/quorlix_samples" "$work"
for name in sample.jpg sample.png sample.webp; do
    /usr/bin/quorlix -json "$work/$name" "$work/clean-$name" >"$work/report.json" || { fail "cleaning $name failed"; continue; }
    grep -q '"exif":true' "$work/report.json" || fail "$name: no EXIF removed: $(cat "$work/report.json")"
    info=$(/usr/bin/quorlix -info -json "$work/clean-$name")
    [[ $info == *'"has_exif":false'*'"has_xmp":false'* ]] || fail "clean-$name still carries metadata: $info"
done
# The documents: properties and people removed, and what is left checks clean.
for name in sample.docx sample.pdf; do
    /usr/bin/quorlix -json "$work/$name" "$work/clean-$name" >"$work/report.json" || { fail "cleaning $name failed"; continue; }
    grep -q '"metadata_items":[1-9]' "$work/report.json" || fail "$name: nothing removed: $(cat "$work/report.json")"
    /usr/bin/quorlix -check "$work/clean-$name" >/dev/null || fail "clean-$name does not check clean"
done

# ---- files in place ---------------------------------------------------------------
files=(/usr/share/bash-completion/completions/quorlix /usr/share/zsh/vendor-completions/_quorlix
       /usr/share/fish/vendor_completions.d/quorlix.fish /usr/include/quorlix/quorlix.hpp)
# Slim images tell dpkg not to unpack manual pages at all.
man_excluded=no
grep -Eqs '^path-exclude=?.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* && man_excluded=yes
[[ $man_excluded == yes ]] && echo "deb_test: dpkg excludes manual pages here: not checked" ||
    files+=(/usr/share/man/man1/quorlix.1.gz)
for file in "${files[@]}"; do
    [[ -f $file ]] || fail "$file is not installed"
done
if [[ $man_excluded == no ]] && command -v man >/dev/null; then
    man -w quorlix >/dev/null 2>&1 || fail "man does not find quorlix(1)"
    warnings=$(MANWIDTH=80 man --warnings quorlix 2>&1 >/dev/null) || true
    [[ -z $warnings ]] || fail "man quorlix warns: $warnings"
fi
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
    offered=$(bash --norc -c 'source /usr/share/bash-completion/bash_completion
        _completion_loader quorlix
        COMP_WORDS=(quorlix -js); COMP_CWORD=1; COMP_LINE="quorlix -js"; COMP_POINT=${#COMP_LINE}
        $(complete -p quorlix | sed -n "s/.*-F \([^ ]*\) .*/\1/p") quorlix -js quorlix
        echo "${COMPREPLY[*]}"')
    [[ $offered == "-json" ]] || fail "bash-completion does not load the completion (offered '$offered')"
fi

# ---- the library from /usr ----------------------------------------------------------
if cmake -S "$source_dir/examples" -B "$work/consumer" -G Ninja >"$work/consumer.log" 2>&1 &&
   cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1; then
    readelf -d "$work/consumer/clean_in_memory" | grep -q 'NEEDED.*libquorlix.so.1' ||
        fail "the find_package consumer does not link libquorlix.so.1"
    "$work/consumer/clean_in_memory" "$work/sample.png" "$work/out.png" >/dev/null || fail "the find_package consumer failed"
else
    cat "$work/consumer.log"; fail "the find_package consumer did not build"
fi
# shellcheck disable=SC2046
if c++ -std=c++20 "$source_dir/examples/clean_in_memory.cpp" -o "$work/pc" $(pkg-config --cflags --libs quorlix); then
    "$work/pc" "$work/sample.webp" "$work/out.webp" >/dev/null || fail "the pkg-config consumer failed"
else
    fail "the pkg-config consumer did not build"
fi

if [[ $failed -eq 0 ]]; then
    echo "deb_test: passed"
    for deb in "${debs[@]}"; do echo "  $(basename "$deb"): $(stat -c %s "$deb") bytes"; done
fi
exit $failed
