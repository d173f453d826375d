#!/usr/bin/env bash
# installed_copy_test.sh CMAKE BUILD_DIR CC: installs the build under a scratch prefix and runs the
# installed programs with none of the folder variables set.
set -euo pipefail
cmake="$1" build="$2" cc="$3"
work="$(mktemp -d)"
prefix="$work/prefix"
export TRX9_INSTANCE="-install-$$"
unset TRX9_REGISTRY TRX9_WINDIR TRX9_SYSDIR
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name libTRX9Driver.so.1 -print -quit)")"
[ -d "$libdir" ] || fail "no libTRX9Driver.so.1 installed"

# The library carries its soname; quillet's name for it is a relative link, not a second copy.
readelf -d "$libdir/libTRX9Driver.so.1" | grep -q 'SONAME.*\[libTRX9Driver.so.1\]' || fail "soname"
link="$libdir/trx9/windows/twain_32/Velmora/Tarnquill/Tarnquill.so"
[ -L "$link" ] || fail "$link is not a link"
case "$(readlink "$link")" in /*) fail "$link links to an absolute path" ;; esac
[ "$(readlink -f "$link")" = "$(readlink -f "$libdir/libTRX9Driver.so.1")" ] || fail "$link points elsewhere"
[ -n "$(find "$prefix" -path '*/udev/hwdb.d/60-trx9-scanner.hwdb')" ] || fail "the udev files did not stay under the prefix"

# An application builds against the installed header and library through pkg-config.
printf '#include <trx9driver.h>\nint main(void) { return InitializeDriver() ? 0 : 1; }\n' >"$work/app.c"
flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-variable=prefix="$prefix" --cflags --libs trx9driver)"
# shellcheck disable=SC2086
"$cc" -o "$work/app" "$work/app.c" $flags || fail "cannot build against the installed driver"

"$prefix/bin/trx9-scan" --help | grep -q -- '--driver' || fail "trx9-scan --help"

# The installed simulator, and the installed registry file pointing the driver at it.
mkfifo "$work/sim.out"
"$prefix/bin/trx9-sim" --listen 127.0.0.1:0 --paper 1 >"$work/sim.out" 2>&1 &
sim_pid=$!
exec 3<"$work/sim.out"
read -r -t 60 ready <&3 || fail "the simulator did not start"
address="$(sed -n 's/.*device(s) on \([0-9.:]*\).*/\1/p' <<<"$ready")"
[ -n "$address" ] || fail "simulator: $ready"
registry="$(find "$prefix" -path '*/etc/trx9/registry.reg')"
[ -f "$registry" ] || fail "no registry file installed"
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\n"USBIP"="%s"\n' "$address" >"$registry"

"$prefix/bin/trx9-scan" >"$work/scan.out" 2>&1 || { cat "$work/scan.out"; fail "trx9-scan found no scanner"; }
grep -q "^Driver: $libdir/libTRX9Driver.so.1\$" "$work/scan.out" || { cat "$work/scan.out"; fail "not the installed driver"; }
grep -q '^Scanner: ' "$work/scan.out" || { cat "$work/scan.out"; fail "no scanner reported"; }

# A broken line is reported, and the rest of the file still applies.
printf '"DEBUGLEVEL"=dword:xyz\n' >>"$registry"
"$prefix/bin/trx9-scan" >"$work/scan.out" 2>&1 || { cat "$work/scan.out"; fail "trx9-scan with a broken line"; }
grep -q "registry file $registry has 1 line that cannot be parsed (the first is line 5)" "$work/scan.out" ||
  { cat "$work/scan.out"; fail "the broken line was not reported"; }
grep -q '^Scanner: ' "$work/scan.out" || fail "no scanner with a broken line"

# quillet binds the installed driver (a failure would show a message box: the timeout ends it);
# the stop event then ends it.
if [ -x "$prefix/bin/quillet" ]; then
  mkdir -p "$work/home/Pictures" "$work/run"
  chmod 700 "$work/run"
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
    timeout 60 "$prefix/bin/quillet" /StiEvent '{9A41E576-2F6C-4B13-8D07-51B8E2C3A402}' 2>/dev/null ||
    fail "the installed quillet could not bind the installed driver"
fi
echo "installed copy under $prefix: ok"
