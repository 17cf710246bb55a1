# shellcheck shell=bash
# Facts and steps the project's scripts share. Source it from the
# repository root: . scripts/lib.sh

# The one version, from CMakeLists.txt's project() line.
project_version() {
  sed -n 's/^project(orvex-edge-updater VERSION \([0-9.]*\).*/\1/p' "${1:-.}/CMakeLists.txt"
}

# A TCP port on 127.0.0.1 that is free right now.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# CMake arguments that put ccache in front of the compilers, when it is
# installed; sets the array `launcher`.
# shellcheck disable=SC2034  # set for the caller
ccache_launcher() {
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
}

# build_with_test_ca DIR [TARGET...]
# A Release build in DIR of TARGET (default: the updater) that trusts only
# the test CA (made in build/test-ca if missing), for what downloads from
# this machine's loopback HTTPS servers (the benchmarks).
build_with_test_ca() {
  local dir=$1
  shift
  scripts/make-test-ca build/test-ca
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_TESTS=OFF \
    -DORVEX_TRUSTED_CA_BUNDLE="$PWD/build/test-ca/ca.pem" >/dev/null
  if [ $# -eq 0 ]; then set -- orvex-edge-updater; fi
  cmake --build "$dir" --target "$@" -j "${JOBS:-2}" >/dev/null
}

# package_build_flags ARCH
# The compiler and linker flags a Debian package of ARCH is built with
# (dpkg-buildflags with debian/rules' DEB_BUILD_MAINT_OPTIONS; debhelper
# appends CPPFLAGS, since CMake ignores them), as CMake arguments in the
# array `package_flags`. A Release build configured with them compiles the
# objects the package ships, so scripts/make-deb can package it
# (ORVEX_DEB_FROM_BUILD) instead of compiling the program again.
# shellcheck disable=SC2034  # set for the caller
package_build_flags() {
  local arch=$1 maint cflags cxxflags cppflags ldflags
  maint=$(sed -n 's/^export DEB_BUILD_MAINT_OPTIONS = //p' debian/rules)
  buildflag() { DEB_BUILD_MAINT_OPTIONS=$maint dpkg-architecture -a"$arch" -f -c dpkg-buildflags --get "$1" 2>/dev/null; }
  cflags=$(buildflag CFLAGS)
  cxxflags=$(buildflag CXXFLAGS)
  cppflags=$(buildflag CPPFLAGS)
  ldflags=$(buildflag LDFLAGS)
  package_flags=("-DCMAKE_C_FLAGS=$cflags $cppflags" "-DCMAKE_CXX_FLAGS=$cxxflags $cppflags"
                 "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
                 "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags")
}

# start_firmware_server DIR [firmware_server.py options...]
# Serves DIR/objects over HTTPS on a free loopback port with the test CA's
# server certificate, in the background, and waits until it listens. Sets
# `firmware_server_pid` and `firmware_base_url` (…/Orvex/); fails with a
# message when the server does not come up within 10 s.
# shellcheck disable=SC2034  # set for the caller
start_firmware_server() {
  local dir=$1; shift
  rm -f "$dir/port"
  /usr/bin/python3 tools/orvex-edge-updater/tests/support/firmware_server.py --dir "$dir/objects" \
    --cert build/test-ca/server.pem --key build/test-ca/server.key --port-file "$dir/port" "$@" >/dev/null &
  firmware_server_pid=$!
  local _
  for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  if [ ! -s "$dir/port" ]; then
    echo "${0##*/}: the loopback firmware server did not start" >&2
    return 1
  fi
  firmware_base_url="https://127.0.0.1:$(cat "$dir/port")/Orvex/"
}

# stop_firmware_server: ends the server start_firmware_server started.
stop_firmware_server() {
  [ -z "${firmware_server_pid:-}" ] && return 0
  kill "$firmware_server_pid" 2>/dev/null || true
  wait "$firmware_server_pid" 2>/dev/null || true
  firmware_server_pid=
}

# write_results_section NAME FILE: replaces the section between
# "<!-- NAME begin" and "<!-- NAME end -->" in bench/RESULTS.md with FILE's
# text (which holds both markers), or appends it; the rest stays.
write_results_section() {
  local name=$1 file=$2
  /usr/bin/python3 - "$name" "$file" <<'PY'
import pathlib, re, sys
name, new = sys.argv[1], pathlib.Path(sys.argv[2]).read_text().strip() + "\n"
path = pathlib.Path("bench/RESULTS.md")
text = path.read_text() if path.exists() else "# Benchmark results\n"
pattern = re.compile(r"<!-- " + re.escape(name) + r" begin.*?<!-- " + re.escape(name) + r" end -->\n?", re.S)
text = pattern.sub(lambda _: new, text, count=1) if pattern.search(text) else text.rstrip("\n") + "\n\n" + new
path.write_text(text)
PY
}
