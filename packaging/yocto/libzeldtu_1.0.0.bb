# SPDX-License-Identifier: MIT
SUMMARY = "Drive a DTU (data transfer unit) over a serial port"
DESCRIPTION = "A small shared library through which an application drives a \
DTU on a serial port: port set-up, start-up handshake, configuration, paced \
data frames, frame receiver and keep-alive. It needs the C library alone; \
the tools (simulator, client, line tap) are in zeldtu-tools."
SECTION = "libs"

LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=8f9415bbcc6397310e3498283f56712d"

# The sources are a checkout of this repository, handed to the build by
# externalsrc; in local.conf:
#   INHERIT += "externalsrc"
#   EXTERNALSRC:pn-libzeldtu = "/path/to/libzeldtu"
# The ptest script is the recipe's own file (files/run-ptest).
SRC_URI = "file://run-ptest"

inherit cmake ptest

# No tests or benchmarks on a target build, and no Wireshark for the
# dissector.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DZELDTU_DISSECTOR=OFF -DZELDTU_SIGROK=OFF"

# The tools (their JSON through nlohmann/json, header-only), and their pcap captures (zeldtu-spy --pcap, zeldtu-sim
# --replay) with libpcap; each said either way, so that what the tools
# need is what the recipe depends on.
PACKAGECONFIG ??= "tools capture"
PACKAGECONFIG[tools] = "-DZELDTU_TOOLS=ON,-DZELDTU_TOOLS=OFF,nlohmann-json"
PACKAGECONFIG[capture] = "-DZELDTU_CAPTURE=ON,-DZELDTU_CAPTURE=OFF,libpcap"

PACKAGES =+ "zeldtu-tools"
FILES:zeldtu-tools = "${bindir}/zeldtu-sim ${bindir}/zeldtu-cat ${bindir}/zeldtu-spy"
SUMMARY:zeldtu-tools = "DTU simulator, client and line tap"

# The ptest starts the simulator and sends through the library with the
# client: it needs the tools.
RDEPENDS:${PN}-ptest = "zeldtu-tools"
