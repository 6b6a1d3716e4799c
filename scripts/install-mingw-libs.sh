#!/usr/bin/env bash
# Builds Windows (mingw-w64, static) libpng and libjpeg from Debian's own source packages, at the
# versions Debian ships for the Linux build, into $MORNELL_MINGW_PREFIX (/opt/mornell-mingw64).
# Debian packages zlib for mingw (libz-mingw-w64-dev) but not these two, and JUCE's image code
# needs them. Does nothing when the prefix already holds these versions.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${MORNELL_MINGW_PREFIX:-/opt/mornell-mingw64}
jobs=${MORNELL_MINGW_JOBS:-$(nproc)}

# apt-get source needs deb-src entries: the same archives as the binary packages.
ensure_deb_src() {
  if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local list=/etc/apt/sources.list.d/debian.sources
  if [[ -f $list ]]; then
    sed 's/^Types: deb$/Types: deb-src/' "$list" >/etc/apt/sources.list.d/mornell-deb-src.sources
  else
    cat >/etc/apt/sources.list.d/mornell-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  fi
  apt-get update -o DPkg::Lock::Timeout=900
}

# The newest version of a source package that Debian ships and that can be fetched (a mirror can
# lag behind its package lists): stops at the version already built, so an unchanged archive costs
# no download.
pick_version() {
  local package=$1 built=$2 version
  for version in $(apt-cache madison "$package" | awk -F'|' '$3 ~ /Sources/ { gsub(/ /, "", $2); print $2 }' | sort -rVu); do
    if [[ $version == "$built" ]] || apt-get source -q --download-only "$package=$version" >>"$work/fetch.log" 2>&1; then
      echo "$version"
      return
    fi
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ensure_deb_src
built_png='' built_jpeg=''
if [[ -f $prefix/VERSIONS ]]; then
  read -r built_png built_jpeg _ <"$prefix/VERSIONS" || true
fi
png_version=$(pick_version libpng1.6 "${built_png#libpng1.6=}")
jpeg_version=$(pick_version libjpeg-turbo "${built_jpeg#libjpeg-turbo=}")
if [[ -z $png_version || -z $jpeg_version ]]; then
  echo "mingw libraries: no source package of libpng1.6 or libjpeg-turbo could be fetched"
  cat "$work/fetch.log"
  exit 1
fi
# The last word names this recipe: a change to the steps below rebuilds an existing prefix.
want="libpng1.6=$png_version libjpeg-turbo=$jpeg_version recipe=2"
if [[ -f $prefix/VERSIONS && $(cat "$prefix/VERSIONS") == "$want" ]]; then
  echo "mingw libraries: $want already in $prefix"
  exit 0
fi

echo "mingw libraries: building $want into $prefix"
apt-get source -q "libpng1.6=$png_version" "libjpeg-turbo=$jpeg_version" >"$work/source.log" 2>&1 \
  || { cat "$work/source.log"; exit 1; }

toolchain=$root/cmake/mingw-w64-x86_64.cmake
common=(-G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_LIBDIR=lib)
rm -rf "$prefix"
export MORNELL_MINGW_PREFIX=$prefix

cmake -S libpng1.6-*/ -B png-build "${common[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON >png.log 2>&1 || { cat png.log; exit 1; }
cmake --build png-build -j"$jobs" --target install >>png.log 2>&1 || { cat png.log; exit 1; }

# No SIMD: it needs nasm, and decoding speed does not matter for the few images the editor loads.
# Its own install-dirs module takes a relative library folder as relative to the current folder.
cmake -S libjpeg-turbo-*/ -B jpeg-build "${common[@]}" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF >jpeg.log 2>&1 || { cat jpeg.log; exit 1; }
cmake --build jpeg-build -j"$jobs" --target install >>jpeg.log 2>&1 || { cat jpeg.log; exit 1; }
# Debian's libjpeg62-turbo-dev ships the internals header too; JUCE's loader includes it.
install -m 644 libjpeg-turbo-*/jpegint.h "$prefix/include/"

echo "$want" >"$prefix/VERSIONS"
echo "mingw libraries: installed $want"
