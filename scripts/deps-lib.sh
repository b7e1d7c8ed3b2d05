# Sourced by scripts/windows-deps and scripts/static-deps: fetching Debian's
# source packages and building static libraries from them into a cache, one
# directory per package version:
#
#   $cache/<library>-<version>[+<prefix of what it links>]/
#
# The sourcing script sets `cache` (the cache directory), `me` (its name, for
# messages), `objdir` (the build directory's name inside a source tree), `cc`
# and `ar` (the C compiler and archiver), the array `cmake_args` (what every
# CMake configure gets, a toolchain file for instance) and `jobs`, then calls
# `ensure` for each library; the builders are build_<library>, these here or
# its own.
mkdir -p "$cache/sources"

log() { echo "$me: $*" >&2; }

# Source package version behind an installed binary package, e.g. 7.88.1-10+deb12u15.
source_version() { dpkg-query -W -f='${source:Version}' "$1"; }
# The same without the epoch, for directory names.
plain() { echo "${1#*:}"; }

# apt-get source needs deb-src entries; the machine's sources list often has
# binary ones only. Adds a deb-src twin of each deb822 stanza, once.
src_list=/etc/apt/sources.list.d/dromlin-deb-src.sources
ensure_deb_src() {
    if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then return; fi
    if [ "$(id -u)" -ne 0 ]; then
        log "apt-get source needs deb-src entries; run as root once, or add them to /etc/apt/sources.list.d/"
        exit 1
    fi
    log "adding deb-src entries for the same suites to $src_list (needed by apt-get source)"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ "$f" = "$src_list" ] && continue
        sed -n 's/^Types:.*\bdeb\b.*/Types: deb-src/; /^#/d; p' "$f"
        echo
    done >"$src_list"
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/dromlin-deb-src.list
        [ -s /etc/apt/sources.list.d/dromlin-deb-src.list ] || rm -f /etc/apt/sources.list.d/dromlin-deb-src.list
    fi
    apt-get update -qq >&2
}

# Unpacks source package $1 at version $2 into $cache/sources; prints the tree.
fetch_source() {
    local pkg=$1 ver=$2 dir
    dir="$cache/sources/$pkg-$(plain "$ver")"
    if [ ! -f "$dir.unpacked" ]; then
        ensure_deb_src
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp"
        log "apt-get source $pkg=$ver"
        if ! (cd "$dir.tmp" && apt-get source -qq "$pkg=$ver" >&2 2>&1); then
            rm -rf "$dir.tmp"
            return 1
        fi
        mv "$(find "$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$dir" || return 1
        rm -rf "$dir.tmp"
        touch "$dir.unpacked"
    fi
    echo "$dir"
}

cmake_build() {  # source dir, prefix, extra cmake arguments...
    local src=$1 prefix=$2
    shift 2
    cmake -S "$src" -B "$src/$objdir" -G Ninja "${cmake_args[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
    cmake --build "$src/$objdir" -j "$jobs" >&2
    cmake --install "$src/$objdir" >&2
}

# Copies licence file $3 of source tree $2 to where the archives pick it up: $1/share/licenses/<library>/.
licence() {
    mkdir -p "$1/share/licenses/$4"
    cp "$2/$3" "$1/share/licenses/$4/"
}

# A static library $3 of the C files $4... of source tree $1, installed under prefix $2.
archive_of() {
    local src=$1 prefix=$2 lib=$3 f objs=()
    shift 3
    mkdir -p "$src/$objdir" "$prefix/lib" "$prefix/include"
    for f in "$@"; do
        "$cc" -O2 "${cflags[@]}" -c "$src/$f.c" -o "$src/$objdir/$f.o"
        objs+=("$src/$objdir/$f.o")
    done
    rm -f "$prefix/lib/$lib"
    "$ar" rcs "$prefix/lib/$lib" "${objs[@]}"
}

# Each builder runs in a fresh directory and installs into $prefix.
# Debian's zlib source leaves out win32/Makefile.gcc; the library is these files.
build_zlib() {
    archive_of "$1" "$2" libz.a adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
        inflate inftrees trees uncompr zutil
    cp "$1/zlib.h" "$1/zconf.h" "$2/include/"
    licence "$2" "$1" LICENSE zlib
}

# libbz2 is these files; the source package's Makefile builds the tools as well.
build_bzip2() {
    archive_of "$1" "$2" libbz2.a blocksort huffman crctable randtable compress decompress bzlib
    cp "$1/bzlib.h" "$2/include/"
    licence "$2" "$1" LICENSE bzip2
}

# liblzma only: the xz and xzdec tools are not built.
build_xz() {
    local src=$1 prefix=$2
    cmake -S "$src" -B "$src/$objdir" -G Ninja "${cmake_args[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCREATE_XZ_SYMLINKS=OFF -DCREATE_LZMA_SYMLINKS=OFF >&2
    cmake --build "$src/$objdir" -j "$jobs" --target liblzma >&2
    cmake --install "$src/$objdir" --component liblzma_Development >&2
    licence "$prefix" "$src" COPYING xz
}

# libdeflate is these files, the ones of its subfolders named by folder, for
# two share a name (its Makefile names the Windows archive libdeflatestatic.lib);
# the .pc file lets the build find it as it does with Debian's package.
build_libdeflate() {
    local src=$1 prefix=$2 f o objs=()
    mkdir -p "$src/$objdir" "$prefix/lib/pkgconfig" "$prefix/include"
    for f in "$src"/lib/*.c "$src"/lib/*/*.c; do
        o="$src/$objdir/$(echo "${f#"$src/lib/"}" | tr / _).o"
        "$cc" -O2 "${cflags[@]}" -I"$src" -c "$f" -o "$o"
        objs+=("$o")
    done
    rm -f "$prefix/lib/libdeflate.a"
    "$ar" rcs "$prefix/lib/libdeflate.a" "${objs[@]}"
    cp "$src/libdeflate.h" "$prefix/include/"
    licence "$prefix" "$src" COPYING libdeflate
    cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$prefix
Name: libdeflate
Description: whole-buffer DEFLATE, zlib and gzip decoding and checksums
Version: $(basename "$src" | sed 's/^libdeflate-//')
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
PC
}

build_pcre2() {
    cmake_build "$1" "$2" -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
        -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
    licence "$2" "$1" LICENCE pcre2
}

build_pugixml() {
    cmake_build "$1" "$2" -DPUGIXML_BUILD_TESTS=OFF
    licence "$2" "$1" LICENSE.md pugixml
}

# libcurl for HTTP and HTTPS alone, with gzip transfers through the given zlib
# ($3) and what the TLS and other arguments ($4...) add.
build_curl_with() {
    local src=$1 prefix=$2 zlib=$3
    shift 3
    cmake_build "$src" "$prefix" -DZLIB_INCLUDE_DIR="$zlib/include" -DZLIB_LIBRARY="$zlib/lib/libz.a" \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
        -DCURL_ZLIB=ON -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF \
        -DBUILD_TESTING=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNIX_SOCKETS=OFF "$@"
    licence "$prefix" "$src" COPYING curl
}

# The versions to try for source package $1: the one behind the installed
# binary package $2 first, then the others the archive lists, newest first
# (a mirror may lack the sources of a security update).
candidate_versions() {
    local installed others
    installed=$(source_version "$2")
    echo "$installed"
    if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
        others=$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | grep -vxF "$installed" || true)
        [ -n "$others" ] && echo "$others" | sort -r -V
    fi
    return 0
}

# Builds library $1 from source package $2 (the version of binary package $3)
# unless a prefix for it is there, and prints the prefix. The prefix is keyed
# by the version, and by the prefixes of what it links ($4, a word or empty);
# the arguments after it go to the builder.
ensure() {
    local name=$1 pkg=$2 binary=$3 links=$4
    shift 4
    local ver prefix src start=$SECONDS
    # A cached build of the installed version needs no look-up at all.
    prefix="$cache/$name-$(plain "$(source_version "$binary")")$links"
    if [ -f "$prefix/.complete" ]; then echo "$prefix"; return; fi
    ensure_deb_src
    local versions
    versions=$(candidate_versions "$pkg" "$binary")
    for ver in $versions; do
        prefix="$cache/$name-$(plain "$ver")$links"
        if [ -f "$prefix/.complete" ]; then echo "$prefix"; return; fi
    done
    for ver in $versions; do
        prefix="$cache/$name-$(plain "$ver")$links"
        if src=$(fetch_source "$pkg" "$ver"); then
            log "building $name $ver"
            rm -rf "$prefix" "${src:?}/$objdir"
            "build_$name" "$src" "$prefix" "$@"
            touch "$prefix/.complete"
            log "built $name $ver in $((SECONDS - start))s"
            echo "$prefix"
            return
        fi
        log "no source for $pkg $ver here; trying the next version"
    done
    log "no source package of $pkg could be fetched"
    exit 1
}
