#!/bin/sh
# SPDX-License-Identifier: MIT
# trx9-scand found by DNS-SD: avahi-daemon on a private D-Bus inside a network namespace of its
# own with only loopback (nothing is multicast beyond it), the service started before the
# daemon (it serves meanwhile and is announced once the daemon runs), avahi-browse showing its
# TXT keys, announced again after the daemon restarts, and libsane's escl backend finding it through Avahi and scanning the feeder.
# Usage: dnssd_escl_test.sh TRX9_SCAND TRX9_SIM DRIVER. Exit 77: skipped.
set -u
if [ "${TRX9_SCAND_NAMESPACE:-}" != 1 ]; then
  for tool in unshare ip dbus-daemon avahi-daemon avahi-browse scanimage curl; do
    command -v "$tool" > /dev/null || { echo "SKIP: no $tool"; exit 77; }
  done
  unshare -n -m true 2> /dev/null || { echo "SKIP: no network and mount namespace for us"; exit 77; }
  TRX9_SCAND_NAMESPACE=1 exec unshare -n -m sh "$0" "$@"
fi
scand=$1 sim=$2 driver=$3
dir=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2> /dev/null; done
  wait
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$dir"/*.log; do echo "--- $log"; tail -40 "$log"; done
  exit 1
}
# Waits up to 10 s for a line matching $2 in file $1.
await() {
  i=0
  while ! grep -q "$2" "$1" 2> /dev/null; do
    i=$((i + 1))
    [ $i -gt 200 ] && return 1
    sleep 0.05
  done
}

# The service's resolved record as avahi-browse shows it, waited for up to 5 s.
browse() {
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    record=$(avahi-browse -rtp _uscan._tcp 2> /dev/null | grep '^=' | grep "Desk")
    [ -n "$record" ] && { echo "$record"; return; }
    sleep 0.5
  done
}

ip link set lo up && ip link set lo multicast on || fail "no loopback"
# A /run of our own: the daemon's pid file and socket, the driver's runtime folder.
mount -t tmpfs tmpfs /run || fail "cannot mount /run"
mkdir -p /run/avahi-daemon
cat > "$dir/bus.conf" << END
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
END
printf '[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' > "$dir/avahi.conf"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
export TRX9_REGISTRY="$dir/registry.reg" TRX9_INSTANCE="scand-dnssd-$$"

dbus-daemon --config-file="$dir/bus.conf" --nofork > "$dir/dbus.log" 2>&1 &
pids="$pids $!"
# A feeder at a real scanner's pace: bookworm's escl backend asks for the feeder's state after
# each page and takes an empty feeder for the job's end, even with the job's last page still to
# come, so against an instant feeder it drops that page now and then.
"$sim" --listen 127.0.0.1:0 --model 2 --paper 2 --feed-time 400 --control 127.0.0.1:0 > "$dir/sim.log" 2>&1 &
pids="$pids $!"
await "$dir/sim.log" "control on" || fail "the simulator did not start"
simport=$(sed -n 's/.*device(s) on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/sim.log")
control=$(sed -n 's/.*control on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$dir/sim.log")
await "$dir/dbus.log" "" ; sleep 0.2

: > "$dir/scand.conf"
"$scand" --listen 127.0.0.1:0 --device "127.0.0.1:$simport" --driver "$driver" --no-buttons --verbose --name "Desk TRX9" \
  --config "$dir/scand.conf" > "$dir/scand.log" 2>&1 &
pids="$pids $!"
await "$dir/scand.log" "serving http://" || fail "the service did not start"
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\)\/eSCL.*/\1/p' "$dir/scand.log")
await "$dir/scand.log" "avahi-daemon is not running" || fail "no word that the daemon is missing"
curl -sf "http://127.0.0.1:$port/eSCL/ScannerCapabilities" | grep -q "AdfDuplexInputCaps" || fail "not serving without the daemon"

avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$dir/avahi.conf" > "$dir/avahi.log" 2>&1 &
pids="$pids $!"
await "$dir/avahi.log" "Server startup complete" || fail "avahi-daemon did not start"
found=$(browse)
[ -n "$found" ] || fail "avahi-browse does not show the service"
echo "$found"
for key in '"txtvers=1"' '"ty=VELMORA TQ-2000D"' '"rs=eSCL"' '"is=adf"' '"duplex=T"' '"cs=binary,grayscale,color"' \
  '"pdl=image/jpeg,image/png,application/pdf"' '"UUID=' '"representation=http://127.0.0.1:'"$port" \
  '"adminurl=http://127.0.0.1:'"$port" '"vers=2.63"'; do
  echo "$found" | grep -qF "$key" || fail "TXT without $key"
done
echo "$found" | grep -q ";$port;" || fail "announced on another port than $port"

# The daemon restarted (an upgrade, a crash): the service is announced again.
avahipid=$(echo $pids | awk '{print $NF}')
kill "$avahipid"
wait "$avahipid" 2> /dev/null
await "$dir/scand.log" "avahi-daemon went away" || fail "no word that the daemon went away"
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$dir/avahi.conf" > "$dir/avahi2.log" 2>&1 &
pids="$pids $!"
await "$dir/avahi2.log" "Server startup complete" || fail "avahi-daemon did not start again"
found=$(browse)
[ -n "$found" ] || fail "not announced again after the daemon's restart"

# libsane's escl backend: found through Avahi, the feeder scanned to its end.
mkdir -p "$dir/sane"
echo escl > "$dir/sane/dll.conf"
if [ -f /etc/sane.d/escl.conf ]; then cp /etc/sane.d/escl.conf "$dir/sane/"; else : > "$dir/sane/escl.conf"; fi
export SANE_CONFIG_DIR="$dir/sane"
device=$(scanimage -f '%d%n' 2> /dev/null | grep "^escl:http://[a-z0-9.]*:$port" | head -1)
[ -n "$device" ] || fail "the escl backend does not list the service: $(scanimage -L 2>&1)"
for mode in Gray Color; do
  "$sim" control "$control" paper 1 2 > /dev/null || fail "no paper"
  # Only the size: this escl backend fails on an area that does not start at the corner.
  scanimage -d "$device" --mode "$mode" --resolution 150 -x 101.6 -y 76.2 --batch="$dir/$mode-%d.pnm" \
    > "$dir/escl-$mode.log" 2>&1 || fail "scanimage $mode failed: $(tail -3 "$dir/escl-$mode.log")"
  pages=$(ls "$dir/$mode-"*.pnm 2> /dev/null | wc -l)
  [ "$pages" -eq 2 ] || fail "$mode: $pages pages for 2 sheets: $(tail -5 "$dir/escl-$mode.log"; tail -20 "$dir/scand.log")"
  head -c 64 "$dir/$mode-1.pnm" | grep -aq "^600 450$" || fail "$mode: not 600 x 450 pixels"
done
echo "PASS"
