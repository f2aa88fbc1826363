#!/bin/sh
# Build and install steps of the container image, run by the Dockerfile and,
# without Docker, by scripts/package-check in a Debian 12 chroot.
#
#   build-install.sh build <source folder>   build stage: installs the
#       toolchain, builds tamsel, the bridge, the SDK and morvane-headset
#       (no tests) and installs them under /opt/morvane
#   build-install.sh runtime                 runtime stage: installs only the
#       runtime libraries, ffmpeg (thumbnails) and curl (health check), and
#       creates the unprivileged user and the /data and /shared folders
#
# Both run as root on Debian 12 (bookworm) and talk only to its apt mirror.
set -eu

# The user the server runs as. A fixed id, so a host folder mapped at /data
# can be given to it (chown 1000:1000); compose's "user:" may override it,
# as long as that user can write /data.
uid=1000
gid=1000

apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@"
  rm -rf /var/lib/apt/lists/*
}

build() {
  src=$1
  apt_install g++ cmake ninja-build pkg-config \
    libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev \
    zlib1g-dev uuid-dev libgtest-dev libgmock-dev
  # Warnings stay warnings here (CI makes them errors): a false positive of
  # the compiler at -O2 must not stop an owner's image build.
  cmake -S "$src" -B /tmp/morvane-build -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DMORVANE_WERROR=OFF
  cmake --build /tmp/morvane-build --target tamsel morvane_bridge morvane-headset
  cmake --install /tmp/morvane-build --prefix /opt/morvane --strip
  rm -rf /tmp/morvane-build
}

runtime() {
  # The shared libraries tamsel, the bridge and the SDK link (what the .deb's
  # dpkg-shlibdeps finds); ffmpeg makes the console's thumbnails.
  apt_install libboost-url1.81.0 libspdlog1.10-fmt9 libfmt9 libuuid1 zlib1g libstdc++6 \
    ffmpeg curl
  groupadd --system --gid "$gid" morvane
  useradd --system --uid "$uid" --gid "$gid" --home-dir /data --no-create-home \
    --shell /usr/sbin/nologin --comment "Morvane NAS server" morvane
  # /data: settings, resources, thumbnails and the SDK's identity files (its
  # working directory). /shared: the video folder, mapped read-only.
  install -d -m 0750 -o "$uid" -g "$gid" /data
  install -d -m 0755 /shared
}

case "${1:-}" in
  build) build "${2:?source folder}" ;;
  runtime) runtime ;;
  *) echo "usage: $0 build <source folder> | runtime" >&2; exit 2 ;;
esac
