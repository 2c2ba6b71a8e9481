find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Gui Widgets Test)
# Qt Test's targets define the folders of each test target for QFINDTESTDATA,
# which no test uses; as absolute paths they would keep the compiler cache
# from serving a clone in another folder.
set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Qt6Keychain REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# FFmpeg: decoding the mirror stream and converting pictures (libavformat
# only for reading test and benchmark streams).
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libswscale libavutil)
pkg_check_modules(LIBAVFORMAT REQUIRED IMPORTED_TARGET libavformat)
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
# Audio playback: a stream on the sound server, through libpulse; Qt
# Multimedia tells when the output devices change.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
find_package(Qt6 6.4 REQUIRED COMPONENTS Multimedia)
# Tutorial videos: QMediaPlayer shown in a QVideoWidget.
find_package(Qt6 6.4 REQUIRED COMPONENTS MultimediaWidgets)
# Bluetooth: BlueZ over D-Bus, L2CAP sockets from the kernel's headers.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
pkg_check_modules(BLUEZ REQUIRED IMPORTED_TARGET bluez)
# Cable capture: device discovery and capture pipelines.
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0)
# JPEG of live frames straight from their 32-bit rows.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# Where the X server has a window, for panels that follow another window.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
