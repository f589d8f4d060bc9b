# SPDX-License-Identifier: MIT
SUMMARY = "Drive a DTU (data transfer unit) over a serial port"
DESCRIPTION = "A small shared library through which an application drives a \
DTU on a serial port: port set-up, start-up handshake, configuration, paced \
data frames, frame receiver and keep-alive. It needs the C library alone; \
the tools (simulator, client, line tap) are in ${PN}-tools."
SECTION = "libs"

# The repository names no licence yet.
LICENSE = "CLOSED"

# The sources are a checkout of this repository, handed to the build by
# externalsrc; in local.conf:
#   INHERIT += "externalsrc"
#   EXTERNALSRC:pn-libzeldtu = "/path/to/libzeldtu"

inherit cmake pkgconfig

# The tools read and write JSON with nlohmann/json, header-only.
DEPENDS = "nlohmann-json"

# No tests or benchmarks on a target build, and no Wireshark for the
# dissector.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DZELDTU_TOOLS=ON -DZELDTU_DISSECTOR=OFF"

PACKAGES =+ "${PN}-tools"
FILES:${PN}-tools = "${bindir}/zeldtu-sim ${bindir}/zeldtu-cat ${bindir}/zeldtu-spy"
SUMMARY:${PN}-tools = "DTU simulator, client and line tap"
