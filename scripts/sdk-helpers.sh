# Shell helpers for the SDK checks: source this file.
#
#   configure_sdk TOP
#       configures build-sdk/ for the installed kit: release build, /usr as
#       the prefix the packages use, no tests and no benchmarks (the checks
#       build only what they install); sets sdk_build.

configure_sdk() {
    local top="$1"
    sdk_build="$top/build-sdk"
    cmake -S "$top" -B "$sdk_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DCORVEX_TESTS=OFF -DCORVEX_BENCH=OFF \
        -DCORVEX_SHARED_LIBS=ON >/dev/null
}
