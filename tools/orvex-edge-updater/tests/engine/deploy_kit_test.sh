#!/usr/bin/env bash
# Checks the deploy kit: the sudoers rule parses and grants nothing but its
# command alias, the unit file runs as pi on loopback, and
# deploy-to-pi --dry-run prints every step and runs none.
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

# --- sudoers (its commands are checked against the catalogue by engine_test)
"$visudo" -cf "$sudoers" >/dev/null || fail "visudo rejects $sudoers"
rules=$(sed -e 's/#.*//' "$sudoers" | grep -E '^[a-z%]' | grep -v '^Cmnd_Alias' || true)
[ "$rules" = "pi ALL=(root) NOPASSWD: ORVEX_EDGE_UNIT_CONTROL" ] || fail "unexpected rules: $rules"

# --- systemd unit
grep -qx 'User=pi' "$unit" || fail "unit does not run as pi"
grep -qx 'Environment=ORVEX_EDGE_UPDATER_GRPC_ADDR=127.0.0.1:50054' "$unit" || fail "unit is not on loopback"
grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
# A held stop request must outlive a start command's 180 s.
grep -qx 'TimeoutStopSec=200' "$unit" || fail "unit's stop timeout is shorter than a start command"
grep -q '^NoNewPrivileges=yes' "$unit" && fail "NoNewPrivileges would break sudo"

# --- deploy-to-pi --dry-run: ssh and scp that would record any call
mkdir "$work/bin"
for tool in ssh scp; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$work" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
out=$(PATH="$work/bin:$PATH" "$deploy" --dry-run --binary "$work/orvex-edge-updater" pi@edge-test)
[ ! -e "$work/calls" ] || fail "dry run ran: $(cat "$work/calls")"
check_line() { grep -nF -- "$1" <<<"$out" | head -1 | cut -d: -f1; }
visudo_at=$(check_line "+ ssh pi@edge-test sudo visudo -cf orvex-edge-updater-deploy/orvex-edge-updater.sudoers")
install_at=$(check_line "/etc/sudoers.d/orvex-edge-updater")
copy_at=$(check_line "+ scp $work/orvex-edge-updater $sudoers $unit pi@edge-test:orvex-edge-updater-deploy/")
binary_at=$(check_line "orvex-edge-updater-deploy/orvex-edge-updater /usr/local/bin/orvex-edge-updater")
restart_at=$(check_line "+ ssh pi@edge-test sudo systemctl restart orvex-edge-updater.service")
[ -n "$visudo_at" ] && [ -n "$install_at" ] && [ -n "$copy_at" ] && [ -n "$binary_at" ] && [ -n "$restart_at" ] \
  || fail "dry run misses a step:"$'\n'"$out"
[ "$copy_at" -lt "$visudo_at" ] && [ "$visudo_at" -lt "$install_at" ] || fail "sudoers installed before it is checked"
grep -q 'install -o root -g root -m 0440 .*sudoers /etc/sudoers.d/orvex-edge-updater' <<<"$out" \
  || fail "sudoers not installed 0440 root"

# Without a host it refuses with usage, status 2.
set +e
"$deploy" --dry-run >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 2 ] || fail "missing host gave status $status"
echo "deploy kit OK"
