# The install rules of the Debian package. The changelog's newest entry must
# name the project's version, so that a release cannot ship the notes of
# another one.
include(GNUInstallDirs)

set(kzr2_packaging "${PROJECT_SOURCE_DIR}/packaging")
file(STRINGS "${kzr2_packaging}/changelog" kzr2_changelog_head LIMIT_COUNT 1)
if(NOT kzr2_changelog_head MATCHES "^kzr2-client \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry must be for version ${PROJECT_VERSION} "
                      "(it is: ${kzr2_changelog_head})")
endif()

# The man page's date is the release's (string(TIMESTAMP) follows
# SOURCE_DATE_EPOCH), and gzip -n leaves the name and time out of the
# compressed files, so that both come out the same on every build.
string(TIMESTAMP kzr2_release_date "%Y-%m-%d" UTC)
foreach(kzr2_page kzr2-client kzr2-check-server)
  configure_file("${kzr2_packaging}/${kzr2_page}.1.in" "${PROJECT_BINARY_DIR}/packaging/${kzr2_page}.1" @ONLY)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/packaging/${kzr2_page}.1.gz"
                     COMMAND sh -c "gzip -9nc ${kzr2_page}.1 >${kzr2_page}.1.gz"
                     DEPENDS "${PROJECT_BINARY_DIR}/packaging/${kzr2_page}.1"
                     WORKING_DIRECTORY "${PROJECT_BINARY_DIR}/packaging" VERBATIM)
endforeach()
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
                   COMMAND sh -c "gzip -9nc \"$1\" >changelog.gz" sh "${kzr2_packaging}/changelog"
                   DEPENDS "${kzr2_packaging}/changelog"
                   WORKING_DIRECTORY "${PROJECT_BINARY_DIR}/packaging" VERBATIM)
add_custom_target(kzr2_package_docs ALL DEPENDS "${PROJECT_BINARY_DIR}/packaging/kzr2-client.1.gz"
                                                "${PROJECT_BINARY_DIR}/packaging/kzr2-check-server.1.gz"
                                                "${PROJECT_BINARY_DIR}/packaging/changelog.gz")

set(kzr2_docdir "${CMAKE_INSTALL_DATADIR}/doc/kzr2-client")
install(TARGETS kzr2-client kzr2-check-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/kzr2-client.1.gz" "${PROJECT_BINARY_DIR}/packaging/kzr2-check-server.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
# The contract that kzr2-check-server checks, for the authors of a server,
# and the example servers that keep to it, as source.
install(FILES "${kzr2_packaging}/copyright" "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
              "${PROJECT_SOURCE_DIR}/docs/server-contract.md"
        DESTINATION "${kzr2_docdir}")
install(FILES "${PROJECT_SOURCE_DIR}/examples/example-server-linux.c"
              "${PROJECT_SOURCE_DIR}/examples/example-server-windows.c"
        DESTINATION "${kzr2_docdir}/examples")
