#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running aerotile need. Quick and
# silent when they are all present already; needs root (or sudo) otherwise.
set -euo pipefail

packages=(
  cmake make g++ pkg-config git ca-certificates
  libboost-dev libcurl4-openssl-dev libgdal-dev libtiff-dev libdeflate-dev libzstd-dev nlohmann-json3-dev libcli11-dev
  libcpp-httplib-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libturbojpeg0-dev libstb-dev libjpeg-turbo-progs gdal-bin xplanet-images zlib1g-dev libpng-dev
  clang-format-14 python3-dev pybind11-dev python3-numpy python3-pytest
  clang-14 libclang-rt-14-dev
  # The JPEG benchmark's inputs are made from python3-skimage's photographs with PIL.
  python3-pil python3-skimage
  # The GDAL driver's tests: osgeo.gdal, and QGIS as a real client (about 30 s to install).
  python3-gdal python3-qgis qgis-providers
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
