# Debian 12 packages installed by scripts/install-deps. Every deliverable finds its libraries here, so
# the list of what the project needs stays in one place.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark CONFIG QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(ZLIB REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
# The user-space TCP/IP stack of the tun inbound and of WireGuard.
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
# QUIC (ngtcp2 with its GnuTLS crypto back end) and HTTP/3 (nghttp3).
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Application icons of the connection list: desktop entries' icons rendered to PNG, without GTK.
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
# Global shortcuts grab keys on the X server; links get IDNA host mapping.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# The shortcut tests press keys through the XTest extension.
pkg_check_modules(XTST IMPORTED_TARGET xtst x11)
# The desktop shell's libraries; only vesmark-client needs them.
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY IMPORTED_TARGET libnotify)

# Boost.Asio is header-only; this target carries what every Asio user needs.
add_library(zv_asio INTERFACE)
target_link_libraries(zv_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(zv_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
