# CivetWeb as the target kzr2_civetweb: Debian's shared library on the
# build machine. Its CMake config names the civetweb program too, so the
# package civetweb has to be installed beside libcivetweb-dev.
find_package(civetweb CONFIG REQUIRED)
add_library(kzr2_civetweb INTERFACE)
target_link_libraries(kzr2_civetweb INTERFACE civetweb::civetweb)
