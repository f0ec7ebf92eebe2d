# Sourced by setup.sh and test.sh: the Debian packages HARLUNE needs, and
# install_missing, which installs those of the given packages that are not
# installed yet (apt-get update first; as root, or through sudo).

# Building the player and playing: compiler, build tools, the sound libraries,
# TagLib for the tags, libcurl for URLs.
HARLUNE_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libpulse-dev libasound2-dev libtag1-dev libcurl4-openssl-dev"

# The test suite and the benchmarks besides: Google Test and Benchmark, the
# peer encoders and decoders that make and check streams, a private sound
# server and ALSA's tools for the sound tests, a private PipeWire session (with
# its own session bus) for the PipeWire test, tmux and dash for the terminal
# test, clang for the fuzz targets, groff and man for the manual page, pkill,
# the servers of the internet radio tests (Icecast fed by ezstream, Python's
# HTTP file server), and Python's JSON Schema validator for the check's JSON.
HARLUNE_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev twolame sox ffmpeg mpg123 \
  pulseaudio pulseaudio-utils alsa-utils libasound2-plugins pipewire pipewire-bin wireplumber pipewire-pulse \
  dbus-daemon tmux dash clang libclang-rt-14-dev \
  groff-base man-db procps icecast2 ezstream python3 python3-jsonschema"

install_missing() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  if [ "$(id -u)" = 0 ]; then
    sudo=""
  elif command -v sudo >/dev/null; then
    sudo="sudo"
  else
    echo "These packages are missing:$missing; install them as root (apt-get install$missing)" >&2
    return 1
  fi
  echo "Installing:$missing"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
  # shellcheck disable=SC2086
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
}
