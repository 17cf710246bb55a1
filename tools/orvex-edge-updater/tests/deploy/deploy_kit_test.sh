#!/usr/bin/env bash
# Checks the deploy kit: the sudoers rule parses and grants nothing but its
# command alias (whose commands deploy_test checks against the catalogue),
# the unit file runs the packaged program as pi on loopback with its
# settings file, the scheduled check runs --all with the release index in the
# same user and sandbox from a timer that spreads the fleet, the polkit drop-in turns polkit mode and the sandbox on,
# deploy-to-pi --dry-run picks the package of the device's architecture and
# prints every step and runs none, and the package version is the project's.
# Usage: deploy_kit_test.sh REPO_ROOT VISUDO
set -euo pipefail
repo=$1
visudo=$2
sudoers=$repo/deploy/systemd/orvex-edge-updater.sudoers
unit=$repo/deploy/systemd/orvex-edge-updater.service
deploy=$repo/deploy/deploy-to-pi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- sudoers (its commands are checked against the catalogue by deploy_test)
"$visudo" -cf "$sudoers" >/dev/null || fail "visudo rejects $sudoers"
rules=$(sed -e 's/#.*//' "$sudoers" | grep -E '^[a-z%]' | grep -v '^Cmnd_Alias' || true)
[ "$rules" = "pi ALL=(root) NOPASSWD: ORVEX_EDGE_UNIT_CONTROL" ] || fail "unexpected rules: $rules"

# --- systemd unit
grep -qx 'User=pi' "$unit" || fail "unit does not run as pi"
grep -qx 'Environment=ORVEX_EDGE_UPDATER_GRPC_ADDR=127.0.0.1:50054' "$unit" || fail "unit is not on loopback"
grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
grep -q '^NoNewPrivileges=yes' "$unit" && fail "NoNewPrivileges would break sudo"
grep -qx 'ExecStart=/usr/bin/orvex-edge-updater' "$unit" || fail "unit does not run the packaged program"
grep -qx 'EnvironmentFile=-/etc/default/orvex-edge-updater' "$unit" || fail "unit does not read /etc/default"
stop_timeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
[ "${stop_timeout:-0}" -ge 540 ] || fail "TimeoutStopSec must outlast a swap's stop, start and second start (3 x 180 s)"
grep -qx 'KillMode=mixed' "$unit" || fail "the unit must signal the updater alone on stop (KillMode=mixed), not its systemctl children"

# --- the scheduled check: --all against the release index, as the service's
# user, in the service's sandbox; its timer spreads a fleet's checks and is
# the only thing that starts it.
check=$repo/deploy/systemd/orvex-edge-updater-check.service
timer=$repo/deploy/systemd/orvex-edge-updater-check.timer
grep -qx 'Type=oneshot' "$check" || fail "the check is not a one-shot service"
grep -qx 'ExecStart=/usr/bin/orvex-edge-updater --all' "$check" || fail "the check does not run --all"
grep -qx 'Environment=ORVEX_FIRMWARE_RELEASE=on' "$check" || fail "the check does not turn the release index on"
grep -qx 'KillMode=mixed' "$check" || fail "the check must signal the updater alone on stop (KillMode=mixed)"
same_lines='^\(User\|Group\|StateDirectory\|StateDirectoryMode\|EnvironmentFile\|Protect[A-Za-z]*\|Private[A-Za-z]*\|RemoveIPC\|ProcSubset\|KeyringMode\|CapabilityBoundingSet\)='
[ "$(grep "$same_lines" "$check")" = "$(grep "$same_lines" "$unit")" ] \
  || fail "the check's user, state directory, settings file or sandbox differs from the service's"
grep -q '^\[Install\]' "$check" && fail "the check service must be started by its timer only"
grep -q '^RandomizedDelaySec=' "$timer" || fail "the check timer has no RandomizedDelaySec="
grep -qx 'FixedRandomDelay=yes' "$timer" || fail "the check timer's delay is not fixed per device"
grep -qx 'WantedBy=timers.target' "$timer" || fail "the check timer is not wanted by timers.target"

# --- the polkit drop-in: polkit mode, and the sandbox sudo rules out
dropin=$repo/deploy/systemd/polkit-sandbox.conf
for setting in 'Environment=ORVEX_EDGE_UPDATER_UNIT_CONTROL=polkit' NoNewPrivileges=yes CapabilityBoundingSet= \
    PrivateUsers=yes ProtectSystem=strict ReadWritePaths=-/data/halvorkin/bin SystemCallArchitectures=native \
    SystemCallFilter=@system-service 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6'; do
  grep -qxF "$setting" "$dropin" || fail "the polkit drop-in lacks $setting"
done
[ "$(sed -n '/^\[/p' "$dropin")" = '[Service]' ] || fail "the polkit drop-in has a section other than [Service]"

# --- deploy-to-pi --dry-run: an ssh that answers the architecture question
# and records every call, an scp that records any call.
mkdir "$work/bin" "$work/debs"
cat > "$work/bin/ssh" <<FAKE
#!/bin/sh
echo "ssh \$*" >> "$work/calls"
case "\$*" in *"dpkg --print-architecture") echo arm64 ;; esac
FAKE
printf '#!/bin/sh\necho "scp $*" >> "%s/calls"\n' "$work" > "$work/bin/scp"
chmod +x "$work/bin/ssh" "$work/bin/scp"
deploy_dry_run() { PATH="$work/bin:$PATH" "$deploy" --dry-run --deb-dir "$work/debs" pi@edge-test; }
arch_query="ssh pi@edge-test dpkg --print-architecture"

# No arm64 package built: stops after the question, naming the make command.
set +e
out=$(deploy_dry_run 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || fail "missing package gave status $status"
grep -qF "make deb ARCH=arm64" <<<"$out" || fail "missing package message: $out"
[ "$(cat "$work/calls")" = "$arch_query" ] || fail "calls beyond the question: $(cat "$work/calls")"

# With the package: every step printed, none run.
version=$(sed -n 's/^project(orvex-edge-updater VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
deb=orvex-edge-updater_${version}_arm64.deb
touch "$work/debs/$deb"
rm "$work/calls"
out=$(deploy_dry_run)
[ "$(cat "$work/calls")" = "$arch_query" ] || fail "dry run ran: $(cat "$work/calls")"
check_line() { grep -nxF -- "$1" <<<"$out" | head -1 | cut -d: -f1; }
copy_at=$(check_line "+ scp $work/debs/$deb pi@edge-test:$deb")
install_at=$(check_line "+ ssh pi@edge-test sudo apt-get -o DPkg::Lock::Timeout=600 install -y ./$deb")
restart_at=$(check_line "+ ssh pi@edge-test sudo systemctl restart orvex-edge-updater.service")
[ -n "$copy_at" ] && [ -n "$install_at" ] && [ -n "$restart_at" ] || fail "dry run misses a step:"$'\n'"$out"
[ "$copy_at" -lt "$install_at" ] && [ "$install_at" -lt "$restart_at" ] || fail "steps out of order:"$'\n'"$out"

# --- the package version is the project's
if command -v dpkg-parsechangelog >/dev/null; then
  changelog_version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
  [ "$changelog_version" = "$version" ] \
    || fail "debian/changelog is at $changelog_version, CMakeLists.txt project() at $version"
fi

# Without a host it refuses with usage, status 2.
set +e
"$deploy" --dry-run >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 2 ] || fail "missing host gave status $status"
echo "deploy kit OK"
