#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# One place for all dependencies; each line says why it is here.
#   install-deps.sh            the Linux build, its tests and the main job
#   install-deps.sh --windows  those and the Windows tools: the cross-build, its check and Wine
#   install-deps.sh --real-host those and the emulator of scripts/real-host-check.sh
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
windows=0
real_host=0
case ${1-} in
  '') ;;
  --windows) windows=1 ;;
  --real-host) real_host=1 ;;
  *) echo "usage: install-deps.sh [--windows | --real-host]" >&2; exit 2 ;;
esac

packages=(
  # toolchain
  build-essential           # g++ 12, make
  cmake                     # build system (3.25)
  ninja-build               # fast parallel builds
  ccache                    # rebuilds of an unchanged JUCE tree in seconds
  pkg-config                # JUCE's CMake config looks up system libraries with it
  # JUCE 7.0.5 and the system headers its modules include
  juce-modules-source       # the audio framework (modules + CMake config)
  juce-tools                # juceaide, used by JUCE's CMake functions
  libasound2-dev            # ALSA: juce_audio_devices on Linux
  libfreetype-dev           # juce_graphics fonts
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxrender-dev  # juce_gui_basics windows
  libpng-dev libjpeg-dev zlib1g-dev  # JUCE's image and zip code (Debian strips the bundled copies)
  fonts-wqy-microhei        # a CJK typeface: the user-visible texts are Chinese
  libfftw3-dev              # FFTW (single precision): the FFT behind the FIR convolution (MORNELL_USE_FFTW)
  # engine libraries
  libasio-dev               # standalone asio: TCP for the USB/IP server and control port
  nlohmann-json3-dev        # JSON writer for the manifest
  libfmt-dev                # message formatting
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev  # GoogleTest / CTest
  libbenchmark-dev          # Google Benchmark
  sox                       # independent reference biquads (cookbook filters) for the DSP tests
  libsamplerate0-dev        # independent reference resampler for the capture quality test (test only)
  python3 python3-numpy                 # independent references: filter formulas, minimum-phase FIR, byte-level readers
  tshark                    # independent USB/IP and USB descriptor decoder
  usbip                     # the Linux USB/IP client as an independent peer
  xvfb xauth                # headless X server for the desktop program's start-up test
  x11-utils                 # xwininfo: that test waits for the program's window to be mapped
  openbox                   # a window manager for the shell and preset checks: the close button, resizes and dialog focus go through one, as on a desktop
  wmctrl xdotool            # the shell and preset checks list, close and resize the program's windows, click and type into it
  trayer                    # an X11 system-tray host (XEmbed) for the tray check: the framework's tray icon docks only into one (stalonetray is not in Debian 12)
  imagemagick               # import: screenshots of the desktop program under Xvfb for review
  pulseaudio libasound2-plugins  # the walk's output device: a sound server's null sink behind ALSA's default, which plays in real time (ALSA's own null device has no clock)
  jq                        # an independent JSON reader for the preset state files
  bsdextrautils             # hexdump: an independent dump of the descriptors the engine prints (not in a minimal Debian)
  unzip                     # Info-ZIP's reader: an independent look at the diagnostics archive (entries, methods, bytes)
  binutils                  # addr2line: the crash log test turns the report's raw addresses back into function names
  clang libclang-rt-14-dev  # libFuzzer and AddressSanitizer for the saved-state fuzz target
)
# Windows (--windows): the cross-build of every deliverable, the check of the *_windows.cpp files,
# Wine runs. scripts/test.sh and scripts/build-windows.sh ask for them; scripts/main.sh does not.
windows_packages=(
  g++-mingw-w64-x86-64      # mingw-w64 (posix threads flavour)
  libz-mingw-w64-dev        # zlib for Windows: the framework's zip and PNG code
  dpkg-dev                  # dpkg-source: apt-get source unpacks libpng and libjpeg to build them for Windows
  wine wine64               # runs the Windows build's programs in its checks (64-bit only)
)

if ((windows)); then
  packages+=("${windows_packages[@]}")
fi
if ((real_host)); then
  packages+=(qemu-system-x86)  # runs a real Linux USB/IP host against the engine (scripts/real-host-check.sh; not CI)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi

# libpng and libjpeg for Windows, built from Debian's sources (Debian packages no mingw build).
if ((windows)); then
  bash "$(dirname "$0")/install-mingw-libs.sh"
fi
