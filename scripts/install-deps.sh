#!/bin/sh
# Installs the Debian packages Velmora's build and tests need. Idempotent:
# when everything is present it only checks and returns.
set -eu

PACKAGES="
  g++ cmake ninja-build ccache pkg-config make
  qt6-base-dev libgl-dev
  libplist-dev libssl-dev openssl procps nlohmann-json3-dev
  qtkeychain-qt6-dev libsecret-1-0 libsecret-tools gnome-keyring dbus
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev ffmpeg
  locales
  chrony tshark
  libavahi-client-dev avahi-daemon avahi-utils iproute2 curl
  clang-16 libclang-rt-16-dev clang-format-16
  xvfb xauth x11-utils imagemagick lsof pngcheck
  libimobiledevice-utils libusbmuxd-tools usbmuxd
  qt6-multimedia-dev
  pulseaudio pulseaudio-utils sox libpulse-dev
  gstreamer1.0-tools gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  glib-networking
  openbox xcompmgr trayer xdotool wmctrl at-spi2-core python3-pyatspi adwaita-icon-theme libqt6svg6 xclip
  libbluetooth-dev bluez python3-dbusmock
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libturbojpeg0-dev pngcheck wrk
  tesseract-ocr
  desktop-file-utils
"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing="$missing $p"
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ -n "$missing" ]; then
  echo "install-deps: installing$missing"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # tshark asks whether non-root users may capture; they may not.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | as_root debconf-set-selections
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# A locale with a decimal comma, so that tests can show numbers on the wire
# and in logs do not follow the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
