#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Only what is missing is installed, so a second run costs seconds.
set -euo pipefail

PACKAGES=(
    # build
    g++ cmake ninja-build pkg-config git
    # tests and benchmarks; clang builds the fuzz targets (libFuzzer and the sanitizers come with it)
    googletest libgtest-dev libgmock-dev libbenchmark-dev clang
    # the fuzz targets' runtime (libFuzzer, ASan, UBSan): only a recommendation of clang, so named
    libclang-rt-14-dev
    # GUI
    qt6-base-dev qt6-tools-dev qt6-translations-l10n libgl-dev xvfb xauth fonts-font-awesome
    # protocols and formats
    libcpp-httplib-dev libssl-dev libasio-dev nlohmann-json3-dev libpugixml-dev libfmt-dev zlib1g-dev
    libboost-dev curl
    libpng-dev libtiff-dev libjpeg-dev libraw-dev libraw20
    libavformat-dev libavcodec-dev libswscale-dev libavutil-dev linux-libc-dev
    libeigen3-dev ffmpeg
    # benchmark peers
    libcfitsio-dev libsep-dev libopencv-imgproc-dev
    # GPU library: loader headers, shader compiler, CPU Vulkan driver for the tests
    libvulkan-dev libvulkan1 glslc mesa-vulkan-drivers vulkan-validationlayers
    # outside peers and oracles of the interop tests
    python3 python3-astropy python3-numpy python3-erfa fitsverify indi-bin locales iproute2
    python3-sep python3-photutils python3-opencv python3-scipy
    # the user guides are checked as PDF files (pdfinfo); the fresh-machine test drives the real
    # program on its own X display with mouse and keyboard, and finds its controls by name over
    # the accessibility bus on a session bus of its own
    poppler-utils xdotool python3-pyatspi at-spi2-core dbus-daemon
    # stacking peer: Siril's command line stacks the same SER and FITS files as the stackers
    siril
    # sky and plate solving: the solver, astrometry.net with its Tycho-2 index behind the test
    # solver adapter, the ephemeris oracle and KStars' OpenNGC catalogue
    astap-cli astrometry.net astrometry-data-tycho2-10-19 python3-ephem kstars-data
    # Tycho-2 index files for fields of 22' to 60': the solver then solves fields below a degree,
    # and the build makes ZorvRidAro's default star file from them with the ones above
    astrometry-data-tycho2-07
    astrometry-data-tycho2-08
    astrometry-data-tycho2-09
    # star catalogues: xplanet's Bright Star Catalogue behind the star-list import test
    xplanet
    # Stellarium's older-format star files: the reader must reject every one of them
    stellarium-data
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "deps.sh: installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale, so the tests can prove that number texts ignore the user's locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
    if [ -f /etc/locale.gen ]; then
        $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
        grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
        $SUDO locale-gen >/dev/null
    fi
fi
