#!/bin/sh
# SPDX-License-Identifier: MIT
# A PulseView picture of the decoder on a stretch of a spy capture, taken
# headless (Xvfb): the capture rendered into the line's two wires, opened in
# PulseView with the UART decoder at the link's rate and ours stacked on it.
# usage: pulseview_picture.sh CAPTURE.pcap FROM-S LENGTH-S OUT.png
# Needs pulseview, xvfb (xvfb-run) and imagemagick (import).
set -eu
pcap=$1 from=$2 length=$3
out=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/render_capture.py" "$pcap" "$work/line.sr" 4 "$from" "$length" >/dev/null
# The session's decoders: uart at 230400 baud (a GVariant int64, as PulseView
# keeps an option), its rx and tx the capture's channels, then zeldtu.
cat >"$work/line.pvs" <<'PVS'
[General]
decode_signals=1

[decode_signal0]
name=zeldtu
enabled=true
decoders=2
decoder0\id=uart
decoder0\options=1
decoder0\option0\name=baudrate
decoder0\option0\type=x
decoder0\option0\value=@ByteArray(\0\x84\x3\0\0\0\0\0)
decoder1\id=zeldtu
decoder1\options=0
channels=2
channel0\name=RX
channel0\initial_pin_state=2
channel0\assigned_signal_name=rx
channel1\name=TX
channel1\initial_pin_state=2
channel1\assigned_signal_name=tx
PVS
mkdir -p "$work/home"
cd "$work"
HOME=$work/home SIGROKDECODE_DIR=$here/../../tools/sigrok timeout 60 xvfb-run -a -s "-screen 0 1400x900x24" sh -c \
    'pulseview -c -s line.pvs line.sr >pulseview.log 2>&1 & pv=$!; sleep 10; import -window root -crop 980x380+0+90 shot.png; kill $pv; wait $pv' || true
[ -s shot.png ] || { echo "no picture taken: $(tail -n 3 pulseview.log)"; exit 1; }
cp shot.png "$out"
