# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034  # the variables shared with the caller, listed below
# The device test bed's machinery, for scripts/device-test: what this
# machine must offer, control groups of the bed's own, steps bounded by the
# time limit, the cached Debian root, booting it with systemd-nspawn and
# powering it off, and the binfmt_misc handler of an emulated arm64 root.
# The caller defines `say` and `die` and sets arch, emulated, suite, mirror,
# root_packages, repo, limit, deadline, work and cgroup_name; these
# functions set cgroup_parents, roots, key, root, step_pid, nspawn_pid,
# pid1, boot_start, state and booted.

# --- this machine -------------------------------------------------------------
# Dies naming what is missing: tools (and their packages), a writable
# control group tree (sets cgroup_parents).
check_host() {
  local missing=() tool
  for tool in systemd-nspawn:systemd-container debootstrap:debootstrap nsenter:util-linux \
              timeout:coreutils /usr/bin/python3:python3 protoc:protobuf-compiler cc:gcc nginx:nginx \
              cmake:cmake ninja:ninja-build prometheus:prometheus \
              /lib/systemd/systemd-journal-remote:systemd-journal-remote; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool#*:})")
  done
  if [ "$emulated" -eq 1 ]; then
    for tool in qemu-aarch64-static:qemu-user-static aarch64-linux-gnu-gcc:crossbuild-essential-arm64; do
      command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool#*:})")
    done
  fi
  [ ${#missing[@]} -eq 0 ] || die "missing: ${missing[*]}; run scripts/install-deps"
  cgroup_parents=()
  if is_mount_of /sys/fs/cgroup cgroup2fs; then
    cgroup_parents=(/sys/fs/cgroup)
  elif is_mount_of /sys/fs/cgroup/systemd cgroupfs && is_mount_of /sys/fs/cgroup/unified cgroup2fs; then
    cgroup_parents=(/sys/fs/cgroup/systemd /sys/fs/cgroup/unified)
  else
    die "no usable control group tree: need the name=systemd hierarchy mounted at /sys/fs/cgroup/systemd and cgroup2 at /sys/fs/cgroup/unified, or cgroup2 alone at /sys/fs/cgroup"
  fi
  local parent
  for parent in "${cgroup_parents[@]}"; do
    [ -w "$parent/cgroup.procs" ] || die "control group tree $parent is not writable"
  done
}

is_mount_of() {  # DIR FSTYPE: DIR is a mount point of that file system type
  [ "$(stat -f -c %T "$1" 2>/dev/null)" = "$2" ] && mountpoint -q "$1"
}

# --- control groups -----------------------------------------------------------
# Two control groups in each hierarchy: one is the container's (nspawn keeps
# the one it starts in), the other holds the scenario runner and everything
# it starts, so that nothing can outlive the run unnoticed.
make_cgroups() {
  local parent
  for parent in "${cgroup_parents[@]}"; do
    mkdir -p "$parent/$cgroup_name/container" "$parent/$cgroup_name/runner"
  done
}
join_cgroup() {  # NAME: moves the calling shell there
  local parent
  for parent in "${cgroup_parents[@]}"; do
    echo "$BASHPID" > "$parent/$cgroup_name/$1/cgroup.procs"
  done
}

# Every process of this control group tree, as seen from this machine.
cgroup_pids() {
  local parent
  for parent in "${cgroup_parents[@]}"; do
    [ -d "$parent/$cgroup_name" ] || continue
    find "$parent/$cgroup_name" -name cgroup.procs -exec cat {} + 2>/dev/null
  done | sort -u
}

# A process that has ended but was not waited for yet counts as gone.
alive() {
  [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]
}

# Kills whatever is still in the container's or the scenarios' control
# groups, and removes them.
remove_cgroups() {
  local left pid
  for _ in $(seq 50); do
    left=$(cgroup_pids)
    [ -n "$left" ] || break
    for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
    sleep 0.1
  done
  [ -z "$left" ] || echo "device-test: processes left in the control groups: $left" >&2
  local parent
  for parent in "${cgroup_parents[@]}"; do
    [ -d "$parent/$cgroup_name" ] || continue
    find "$parent/$cgroup_name" -depth -type d -exec rmdir {} + 2>/dev/null
    [ ! -d "$parent/$cgroup_name" ] || echo "device-test: could not remove $parent/$cgroup_name" >&2
  done
}

# --- bounded steps ------------------------------------------------------------
# Runs a command within what is left of the time limit.
bounded() {
  local left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || die "time limit of $limit s reached (ORVEX_DEVICE_TIME_LIMIT)"
  timeout --kill-after=10 "$left" "$@"
}

# Runs a long step within what is left of the time limit, in the background
# (in control group NAME with --cgroup NAME) while this shell waits, so that
# an INT or TERM reaches the cleanup at once; the cleanup ends the step
# (`timeout` passes the signal on).
step_pid=
long_step() {
  local left=$((deadline - SECONDS)) status=0
  [ "$left" -gt 0 ] || die "time limit of $limit s reached (ORVEX_DEVICE_TIME_LIMIT)"
  (
    if [ "$1" = --cgroup ]; then join_cgroup "$2"; shift 2; fi
    exec timeout --kill-after=10 "$left" "$@"
  ) &
  step_pid=$!
  wait "$step_pid" || status=$?
  step_pid=
  return "$status"
}

# --- the cached root ----------------------------------------------------------
# Keyed by everything that goes into it, so changing the list makes a new one
# (and the old one is removed); "prepare-N" stands for the preparation below:
# count it up when that changes.
prepare_root() {
  key=$(printf '%s\n' "$arch" "$suite" "$mirror" minbase "${root_packages[@]}" prepare-2 | sha256sum | cut -c1-12)
  roots=build/device
  root=$repo/$roots/root-$arch-$key
  mkdir -p "$roots"
  local old start
  for old in "$roots"/root-"$arch"-*; do
    if [ ! -e "$old" ] || [ "$repo/$old" = "$root" ]; then continue; fi
    say "removing the root of another package list: $old"
    rm -rf "$old"
  done
  if [ -f "$root/.complete" ]; then
    say "reusing the root $roots/root-$arch-$key (${root_packages[*]})"
  else
    say "creating the root $roots/root-$arch-$key: debootstrap --variant=minbase $suite with ${root_packages[*]} (a few minutes, once)"
    rm -rf "$root" "$root.new"
    start=$SECONDS
    if ! long_step debootstrap --variant=minbase --arch="$arch" --include="$(IFS=,; echo "${root_packages[*]}")" \
        "$suite" "$root.new" "$mirror" > "$roots/debootstrap.log" 2>&1; then
      tail -n 20 "$roots/debootstrap.log" >&2
      die "debootstrap failed (log: $roots/debootstrap.log)"
    fi
    # Made once, kept in the root: the suites a Pi owner's apt knows (their
    # lists refreshed at every run; no translations), a host name sudo can
    # resolve, no console login prompt, and no apt runs of its own at boot
    # (they would hold the dpkg lock the scenarios need).
    cat > "$root.new/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
SOURCES
    echo 'Acquire::Languages "none";' > "$root.new/etc/apt/apt.conf.d/99no-translations"
    echo orvex-device > "$root.new/etc/hostname"
    printf '%s\n' "127.0.0.1 localhost" "::1 localhost ip6-localhost ip6-loopback" "127.0.1.1 orvex-device" \
      > "$root.new/etc/hosts"
    for unit in console-getty.service apt-daily.timer apt-daily-upgrade.timer; do
      ln -sf /dev/null "$root.new/etc/systemd/system/$unit"
    done
    rm -f "$root.new/etc/machine-id" "$root.new/var/lib/dbus/machine-id"
    if ! long_step chroot "$root.new" sh -c 'apt-get update -q && apt-get clean' > "$roots/apt-update.log" 2>&1; then
      tail -n 20 "$roots/apt-update.log" >&2
      die "apt-get update in the new root failed (log: $roots/apt-update.log)"
    fi
    touch "$root.new/.complete"
    mv "$root.new" "$root"
    say "root created in $((SECONDS - start)) s"
  fi
}

# --- boot and power-off -------------------------------------------------------
# Boots the root with systemd-nspawn in the container's control group, with
# $work/share read-only at /mnt/orvex, and waits until systemd has booted.
boot_container() {
  local children child
  say "booting $roots/root-$arch-$key with systemd-nspawn (volatile overlay, control groups $cgroup_name)"
  boot_start=$SECONDS
  (
    join_cgroup container
    exec systemd-nspawn --quiet --register=no --keep-unit --volatile=overlay \
      --directory="$root" --machine=orvex-device --console=read-only \
      --bind-ro="$work/share:/mnt/orvex" --setenv=SYSTEMD_COLORS=0 --boot
  ) > "$work/console.log" 2>&1 &
  nspawn_pid=$!

  # The container's PID 1 is systemd-nspawn's child once it runs systemd.
  while :; do
    if [ "$SECONDS" -ge "$deadline" ] || [ $((SECONDS - boot_start)) -ge 60 ]; then
      die "the container did not start within 60 s"
    fi
    alive "$nspawn_pid" || die "systemd-nspawn ended at once"
    read -ra children < <(cat "/proc/$nspawn_pid/task/"*/children 2>/dev/null; echo)
    for child in "${children[@]}"; do
      if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then pid1=$child; fi
    done
    [ -z "$pid1" ] || break
    sleep 0.1
  done
  # Until systemd's private socket exists, systemctl cannot even ask.
  state=
  while [ -z "$state" ]; do
    [ $((SECONDS - boot_start)) -lt 60 ] || break
    state=$(bounded timeout 60 nsenter -t "$pid1" -a systemctl is-system-running --wait 2>/dev/null) || true
    [ -n "$state" ] || sleep 0.1
  done
  case $state in
    running) ;;
    degraded) say "booted degraded; failed units: $(nsenter -t "$pid1" -a systemctl --failed --plain --no-legend | awk '{print $1}' | paste -sd' ')" ;;
    *) die "the container did not finish booting (state: ${state:-none})" ;;
  esac
  say "booted to '$state' in $((SECONDS - boot_start)) s (container PID 1 is $pid1 here)"
  booted=1
}

# Powers the container off (its PID 1 asked as its CPU allows), and kills
# it when it has not ended within 30 s.
power_off_container() {
  if [ -n "$pid1" ] && alive "$pid1"; then
    if [ "$emulated" -eq 1 ]; then
      say "powering the container off (systemctl poweroff inside: a signal does not reach an emulated PID 1)"
      timeout 30 nsenter -t "$pid1" -a systemctl poweroff --no-block >/dev/null 2>&1
    else
      say "powering the container off (SIGRTMIN+3 to its PID 1, $pid1)"
      kill -s RTMIN+3 "$pid1"
    fi
    for _ in $(seq 300); do alive "$nspawn_pid" || break; sleep 0.1; done
  fi
  if [ -n "$nspawn_pid" ] && alive "$nspawn_pid"; then
    say "the container did not power off within 30 s: killing it"
    kill -KILL "$nspawn_pid" ${pid1:+"$pid1"} 2>/dev/null
  fi
  [ -z "$nspawn_pid" ] || wait "$nspawn_pid" 2>/dev/null
}

# --- an arm64 root on another CPU: qemu-aarch64 through binfmt_misc -----------
binfmt=/proc/sys/fs/binfmt_misc
binfmt_entry=$binfmt/qemu-aarch64
binfmt_mounted=0
binfmt_saved=
binfmt_registered=0
# binfmt_fields ENTRY: the interpreter, flags, magic and mask of a
# binfmt_misc entry as /proc shows it (the bytes written as \x.. again),
# separated by tabs (the flags may be empty).
binfmt_fields() {
  local hex='s/../\\x&/g'
  printf '%s\t%s\t%s\t%s\n' "$(sed -n 's/^interpreter //p' <<<"$1")" "$(sed -n 's/^flags: //p' <<<"$1")" \
    "$(sed -n 's/^magic //p' <<<"$1" | sed "$hex")" "$(sed -n 's/^mask //p' <<<"$1" | sed "$hex")"
}
# Says in one line why the emulated bed does not run, and ends with status 0.
not_here() {
  say "arm64 not run: $*"
  exit 0
}
# Registers qemu-aarch64 with the flags the bed needs (C: sudo's setuid
# works; O, F: the interpreter is opened here, so the container's root need
# not hold it), remembering the entry there was, if any.
register_emulator() {
  if ! mountpoint -q "$binfmt"; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || not_here "binfmt_misc cannot be mounted at $binfmt here"
    binfmt_mounted=1
  fi
  [ -w "$binfmt/register" ] || not_here "$binfmt/register is not writable here"
  local interpreter flags magic mask
  if [ -f "$binfmt_entry" ]; then
    binfmt_saved=$(cat "$binfmt_entry")
    IFS=$'\t' read -r interpreter flags magic mask < <(binfmt_fields "$binfmt_saved")
  else
    local definition=/usr/share/binfmts/qemu-aarch64
    [ -f "$definition" ] || not_here "no binfmt definition $definition (package qemu-user-static)"
    interpreter=$(sed -n 's/^interpreter //p' "$definition")
    magic=$(sed -n 's/^magic //p' "$definition")
    mask=$(sed -n 's/^mask //p' "$definition")
    flags=
    [ "$(sed -n 's/^preserve //p' "$definition")" != yes ] || flags=P
  fi
  flags="$(tr -d 'OCF' <<<"$flags")OCF"
  [ -z "$binfmt_saved" ] || echo -1 > "$binfmt_entry"
  if ! echo ":qemu-aarch64:M:0:$magic:$mask:$interpreter:$flags" > "$binfmt/register" 2>/dev/null; then
    restore_emulator
    not_here "the kernel refused to register qemu-aarch64 with flags $flags"
  fi
  binfmt_registered=1
  say "qemu-aarch64 registered for this run: $interpreter, flags $flags"
}
# Puts back the entry there was (or none), and unmounts what was mounted.
restore_emulator() {
  if [ "$binfmt_registered" -eq 1 ] && [ -f "$binfmt_entry" ]; then echo -1 > "$binfmt_entry"; fi
  binfmt_registered=0
  if [ -n "$binfmt_saved" ] && [ ! -f "$binfmt_entry" ]; then
    local interpreter flags magic mask
    IFS=$'\t' read -r interpreter flags magic mask < <(binfmt_fields "$binfmt_saved")
    echo ":qemu-aarch64:M:0:$magic:$mask:$interpreter:$flags" > "$binfmt/register" \
      || echo "device-test: could not put back the qemu-aarch64 entry: $binfmt_saved" >&2
    if [ "$(grep -c '^enabled' <<<"$binfmt_saved")" -eq 0 ] && [ -f "$binfmt_entry" ]; then echo 0 > "$binfmt_entry"; fi
  fi
  if [ "$binfmt_mounted" -eq 1 ]; then umount "$binfmt" 2>/dev/null; binfmt_mounted=0; fi
}
