# The Debian package (`make package`, or cpack -G DEB in the build folder): the binary, the
# systemd unit, the system user, the settings folder and the environment file.
set(_pkg ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS tarn RUNTIME DESTINATION bin)
install(FILES ${_pkg}/tarn.service DESTINATION /lib/systemd/system)
install(FILES ${_pkg}/tarn.sysusers DESTINATION lib/sysusers.d RENAME tarn.conf)
install(FILES ${_pkg}/tarn.tmpfiles DESTINATION lib/tmpfiles.d RENAME tarn.conf)
install(FILES ${_pkg}/tarn.default DESTINATION /etc/default RENAME tarn
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The documents keep the repository's layout, so the README's links to docs/ hold.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/tarn)
install(FILES ${CMAKE_SOURCE_DIR}/docs/api.md ${CMAKE_SOURCE_DIR}/docs/architecture.md
        ${CMAKE_SOURCE_DIR}/docs/formats.md ${CMAKE_SOURCE_DIR}/docs/running.md
        DESTINATION share/doc/tarn/docs)

# What Debian asks of a package beside its files: the manual page (made from the binary's help
# and the README's settings table), the copyright file (the project's licence and every vendored
# library's, from their own folders), the changelog, and the one lintian override.
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(_vendor ${CMAKE_SOURCE_DIR}/internal/web/vendor/node_modules)
add_custom_command(
  OUTPUT ${_pkg_out}/tarn.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
  COMMAND python3 ${_pkg}/manpage.py $<TARGET_FILE:tarn> ${CMAKE_SOURCE_DIR}/README.md
          ${TARN_VERSION} ${_pkg_out}/tarn.1
  COMMAND gzip -9nf ${_pkg_out}/tarn.1
  DEPENDS tarn ${_pkg}/manpage.py ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Writing the manual page tarn(1)")
add_custom_command(
  OUTPUT ${_pkg_out}/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
  COMMAND python3 ${_pkg}/copyright.py ${CMAKE_SOURCE_DIR}/LICENSE ${_vendor}
          ${_pkg_out}/copyright
  DEPENDS ${_pkg}/copyright.py ${CMAKE_SOURCE_DIR}/LICENSE
          ${CMAKE_SOURCE_DIR}/internal/web/vendor/package-lock.json
  COMMENT "Writing the package's copyright file")
add_custom_command(
  OUTPUT ${_pkg_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
  COMMAND gzip -9nc ${_pkg}/debian/changelog > ${_pkg_out}/changelog.gz
  DEPENDS ${_pkg}/debian/changelog)
add_custom_target(tarn_package_docs ALL
                  DEPENDS ${_pkg_out}/tarn.1.gz ${_pkg_out}/copyright ${_pkg_out}/changelog.gz)
install(FILES ${_pkg_out}/tarn.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg_out}/copyright ${_pkg_out}/changelog.gz DESTINATION share/doc/tarn)
install(FILES ${_pkg}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME tarn)

string(REGEX REPLACE "^v" "" _pkg_version "${TARN_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${_pkg_version})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Tarn maintainers <maintainers@tarn.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private notebook server that you sign in to with Authentik")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tarn is a private notebook that runs as one self-contained web server:\n\
people sign in through an OpenID Connect provider (Authentik) and each gets\n\
an encrypted notebook of Markdown pages. This package runs it as the\n\
hardened systemd service tarn.service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers and systemd-tmpfiles make the user and the folders in postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm ${_pkg}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Builds the package from this build folder and installs it into a temporary root (root on
# Debian only; skipped elsewhere).
add_test(NAME package COMMAND node ${_pkg}/package.test.mjs)
set_tests_properties(package PROPERTIES ENVIRONMENT "TARN_BUILD=${CMAKE_BINARY_DIR}"
                     SKIP_RETURN_CODE 77 TIMEOUT 300)
