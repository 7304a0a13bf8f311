# configure_sanitizer_build DIR: the AddressSanitizer + UBSan build (build/test), as scripts/test
# and scripts/fuzz configure it. clang, which the fuzzers need anyway, compiles it in about 60% of
# g++'s time; the release and ThreadSanitizer builds stay on g++, so both compilers build the
# code. A folder configured with the other compiler is made anew.
configure_sanitizer_build() {
    local build=$1
    if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
        rm -rf "$build"
    fi
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPINGPONG_SANITIZE=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPINGPONG_BENCH=OFF >/dev/null
}
