#!/bin/sh
# SPDX-License-Identifier: MIT
# Stages nlohmann/json, as a firmware build's package of it leaves it in the
# staging directory: its headers (header-only, the same for every
# architecture) from the build machine's nlohmann-json3-dev, in the
# sysroot's usr/include.
# usage: stage-json.sh SYSROOT
set -eu
from=${ZELDTU_JSON_INCLUDE:-/usr/include}
[ -f "$from/nlohmann/json.hpp" ] || { echo "no nlohmann/json.hpp in $from: install nlohmann-json3-dev" >&2; exit 1; }
mkdir -p "$1/usr/include"
cp -a "$from/nlohmann" "$1/usr/include/"
