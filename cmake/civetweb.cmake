# CivetWeb as the target kzr2_civetweb.
if(WIN32)
  # Windows: built here, statically, from the source of Debian's civetweb
  # package, so that both platforms serve with the same CivetWeb.
  # tests/windows/fetch-civetweb puts it in place. Only plain HTTP is built:
  # no TLS, no CGI, no scripting.
  set(KZR2_CIVETWEB_SOURCE_DIR "${CMAKE_BINARY_DIR}/_deps/civetweb"
      CACHE PATH "CivetWeb source tree for the Windows build (from apt-get source civetweb)")
  if(NOT EXISTS "${KZR2_CIVETWEB_SOURCE_DIR}/src/civetweb.c")
    message(FATAL_ERROR "CivetWeb source not found in ${KZR2_CIVETWEB_SOURCE_DIR}: "
                        "run tests/windows/fetch-civetweb ${KZR2_CIVETWEB_SOURCE_DIR}")
  endif()
  enable_language(C)
  # CivetWeb waits with poll(), given here on WSAPoll
  # (platform/win32/loopback_poll.cpp), in place of its select() emulation,
  # which wine 8.0 cannot run reliably.
  add_library(kzr2_civetweb STATIC "${KZR2_CIVETWEB_SOURCE_DIR}/src/civetweb.c"
                                   "${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/loopback_poll.cpp"
                                   "${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/loopback_bind.cpp")
  target_include_directories(kzr2_civetweb SYSTEM PUBLIC "${KZR2_CIVETWEB_SOURCE_DIR}/include")
  target_include_directories(kzr2_civetweb PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  # As Debian configures its own build (websockets on, the default stack
  # size), less what is left out above; Windows 7 and later, for WSAPoll.
  # With IPv6, unlike Debian's, so that the page is served on [::1] as well:
  # browsers try it first, and Windows reports a refused loopback connection
  # only after a second of retries.
  target_compile_definitions(kzr2_civetweb PRIVATE NO_SSL NO_CGI USE_WEBSOCKET USE_IPV6 USE_STACK_SIZE=102400
                                                   HAVE_POLL _WIN32_WINNT=0x0601)
  # Its listening sockets are bound without SO_EXCLUSIVEADDRUSE, which would
  # keep a client started again from binding while the connections of the
  # last run linger (platform/win32/loopback_bind.cpp says why nothing else
  # changes).
  # Its Winsock calls then go through the import library's stubs, so that
  # the ones renamed here can be our own functions.
  set_property(SOURCE "${KZR2_CIVETWEB_SOURCE_DIR}/src/civetweb.c" APPEND PROPERTY COMPILE_DEFINITIONS
               "setsockopt=kzr2_civetweb_setsockopt" "WINSOCK_API_LINKAGE=")
  set_target_properties(kzr2_civetweb PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
  # Its warnings are upstream's to mend (GCC 12 also gives false ones on it).
  set_source_files_properties("${KZR2_CIVETWEB_SOURCE_DIR}/src/civetweb.c" PROPERTIES
    COMPILE_OPTIONS "-w;-include;${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/loopback_poll.h")
  target_link_libraries(kzr2_civetweb PUBLIC ws2_32 PRIVATE kzr2_platform kzr2_warnings)
else()
  # Debian's shared library on the build machine. Its CMake config names the
  # civetweb program too, so the package civetweb has to be installed beside
  # libcivetweb-dev.
  find_package(civetweb CONFIG REQUIRED)
  add_library(kzr2_civetweb INTERFACE)
  target_link_libraries(kzr2_civetweb INTERFACE civetweb::civetweb)
endif()
