#!/usr/bin/env bash
# Installs what the build, the tests, the demo and the benchmarks need, and only
# what is missing: dpkg is asked first; apt-get runs (once, through sudo when not
# root) only for packages that are absent. Also makes sure the German locale
# exists, because the number reader is tested under it.
set -euo pipefail

# What each package is for:
#   build-essential cmake make   compilers and the build
#   ninja-build                  the generator the Makefile configures with (one build graph)
#   pkg-config                   Qt's CMake packages look up fontconfig and others with it
#   libgtest-dev                 unit and end-to-end tests (GoogleTest)
#   qt6-base-dev qt6-base-dev-tools libgl-dev
#                                Qt Widgets and Test, moc, the OpenGL headers Qt Gui needs
#   libx11-dev                   Xlib: the panel's end-to-end test and benchmark talk to Xvfb
#   xvfb xdotool                 the panel's end-to-end test and benchmark (own X server, clicks)
#   fonts-dejavu-core            a font for the windows' captions (demo, Xvfb, offscreen)
#   locales                      de_DE.UTF-8 below
#   bsdextrautils                `column`, which lays out the table of `make bench`
#   dpkg-dev file                dpkg-shlibdeps and file: CPack computes the package's dependencies
#   lintian desktop-file-utils appstream man-db
#                                the package tests: lintian, desktop-file-validate, appstreamcli, man
#   clang-format-14              `make check`'s format check and `make format` (scripts/check-format.sh)
#   ser2net                      serial lines over TCP, for the network-line tests
#   socat                        joins ptys and sockets, for the network-line tests
#   pdudaemon                    switches power outlets, for the test-farm tests (started by
#                                the tests themselves, never as a service: see below)
#   python3-labgrid              drives boards on a test farm, for the test-farm tests
#   python3-pytest               runs labgrid's pytest plugin in relayctl's test-farm test, and
#                                the Python package's tests and plugin
#   sigrok-cli                   reads benchsim's waveform dumps (--vcd) back in the tests, as a
#                                viewer would
#   libtomlplusplus-dev          reads the bench file (TOML) for relayctl, pendrel-check and Python
#   pybind11-dev python3-dev     the Python package's module, built from our C++ cores for
#                                Debian's /usr/bin/python3
# ccache is not installed here: the Makefile uses it when it is present.
packages=(
  build-essential cmake make ninja-build pkg-config
  libgtest-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libx11-dev
  xvfb xdotool
  fonts-dejavu-core locales bsdextrautils
  dpkg-dev file lintian desktop-file-utils appstream man-db
  clang-14 libclang-rt-14-dev llvm-14
  clang-format-14
  ser2net socat pdudaemon python3-labgrid python3-pytest
  sigrok-cli
  libtomlplusplus-dev pybind11-dev python3-dev
)
# clang-14 and libclang-rt-14-dev build the libFuzzer targets (fuzz/); llvm-14
# brings llvm-symbolizer, so their crash reports name functions and lines.

# Services that the packages above enable and start on a machine run by
# systemd (ser2net listens on localhost ports 2000, 2001, 3000 and 3001,
# pdudaemon on 16421). The tests start their own instances, so where this
# script installed one of them, its system service is stopped and disabled
# again; a service the machine had before is left as it was.
services=(ser2net pdudaemon)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -d /run/systemd/system ]; then
    for svc in "${services[@]}"; do
      for p in "${missing[@]}"; do
        if [ "$p" = "$svc" ]; then
          echo "install-deps: stopping and disabling the $svc service it just installed"
          as_root systemctl disable --now "$svc.service" >/dev/null 2>&1 || true
        fi
      done
    done
  fi
fi

if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "install-deps: generating de_DE.UTF-8"
  if [ -f /etc/locale.gen ]; then
    as_root sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  fi
  as_root locale-gen >/dev/null
fi
