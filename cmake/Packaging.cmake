# The files around the program, where Debian puts them, and the Debian
# package that holds them all:
#   man page         share/man/man8/trelvin.8.gz
#   systemd unit     TRELVIN_SYSTEMD_UNITDIR/trelvin@.service
#   completion       share/bash-completion/completions/trelvin
#   examples         share/doc/trelvin/examples/ (udev rule, unit settings)
# All of them follow the install prefix and DESTDIR.

set(TRELVIN_DIST ${PROJECT_SOURCE_DIR}/dist)
set(TRELVIN_DIST_BUILD ${PROJECT_BINARY_DIR}/dist)

set(TRELVIN_SYSTEMD_UNITDIR "" CACHE STRING
    "Directory for the systemd unit, absolute or under the prefix; empty: /lib/systemd/system for the prefix /usr (as Debian 12 has it), lib/systemd/system under any other prefix")
set(TRELVIN_BASH_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Directory for the bash completion, absolute or under the prefix")
set(TRELVIN_EXAMPLESDIR "${CMAKE_INSTALL_DOCDIR}/examples" CACHE STRING
    "Directory for the example udev rule and unit settings, absolute or under the prefix")

# Man page: the version filled in, compressed as Debian ships man pages.
configure_file(${TRELVIN_DIST}/trelvin.8.in ${TRELVIN_DIST_BUILD}/trelvin.8 @ONLY)
find_program(TRELVIN_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${TRELVIN_DIST_BUILD}/trelvin.8.gz
  COMMAND ${TRELVIN_GZIP} -9 -n -k -f ${TRELVIN_DIST_BUILD}/trelvin.8
  DEPENDS ${TRELVIN_DIST_BUILD}/trelvin.8
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(trelvin_man ALL DEPENDS ${TRELVIN_DIST_BUILD}/trelvin.8.gz)
install(FILES ${TRELVIN_DIST_BUILD}/trelvin.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES ${TRELVIN_DIST}/trelvin.bash
        DESTINATION ${TRELVIN_BASH_COMPLETIONDIR} RENAME trelvin)
install(FILES ${TRELVIN_DIST}/examples/60-trelvin.rules ${TRELVIN_DIST}/examples/ttyS1.conf
        DESTINATION ${TRELVIN_EXAMPLESDIR})

# The unit names the installed program by its full path, and where the
# unit goes depends on the prefix, so both are settled when installing:
# "cmake --install --prefix" and the package build choose the prefix only
# then.
set(TRELVIN_UNIT_TEMPLATE ${TRELVIN_DIST}/trelvin@.service.in)
set(_trelvin_unit_install [=[
  set(_unitdir "@TRELVIN_SYSTEMD_UNITDIR@")
  if(_unitdir STREQUAL "")
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(_unitdir "/lib/systemd/system")
    else()
      set(_unitdir "lib/systemd/system")
    endif()
  endif()
  if(NOT IS_ABSOLUTE "${_unitdir}")
    set(_unitdir "${CMAKE_INSTALL_PREFIX}/${_unitdir}")
  endif()
  set(TRELVIN_SBIN "@CMAKE_INSTALL_SBINDIR@")
  if(NOT IS_ABSOLUTE "${TRELVIN_SBIN}")
    set(TRELVIN_SBIN "${CMAKE_INSTALL_PREFIX}/${TRELVIN_SBIN}")
  endif()
  # One staging file for each destination, so that installs into several
  # DESTDIRs at once do not share it.
  string(MD5 _stage "$ENV{DESTDIR}|${_unitdir}|${TRELVIN_SBIN}")
  set(_stage "@TRELVIN_DIST_BUILD@/unit-${_stage}/trelvin@.service")
  configure_file("@TRELVIN_UNIT_TEMPLATE@" "${_stage}" @ONLY)
  file(INSTALL DESTINATION "${_unitdir}" TYPE FILE FILES "${_stage}")
  get_filename_component(_stage "${_stage}" DIRECTORY)
  file(REMOVE_RECURSE "${_stage}")
]=])
string(CONFIGURE "${_trelvin_unit_install}" _trelvin_unit_install @ONLY)
install(CODE "${_trelvin_unit_install}")

# The Debian package: cpack in the build directory makes
# trelvin_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "trelvin developers")
set(TRELVIN_DEB_MAINTAINER "trelvin maintainers <maintainers@users.noreply.c-seed-5c943c7e.example>" CACHE STRING
    "Maintainer field of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${TRELVIN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "attach a Zarvonix serial touch controller to the input layer")
set(CPACK_PACKAGE_DESCRIPTION
"trelvin attaches a touch controller of the Zarvonix family (models TAMB,
RIVO and VOX) on a serial port to the kernel's input layer and publishes
its event node under the fixed link /dev/input/Zarvonix.

The package holds the program, its manual page, a systemd template unit
that runs it for one port (trelvin@ttyS1.service), an example udev rule
that starts the unit when the port appears, and bash completion.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the libraries the program is linked with, as dpkg-shlibdeps
# (dpkg-dev) finds them; without it, the C and C++ runtimes of Debian 12.
option(TRELVIN_DEB_SHLIBDEPS "Compute the package's Depends with dpkg-shlibdeps where it is installed" ON)
find_program(TRELVIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TRELVIN_DEB_SHLIBDEPS AND TRELVIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libstdc++6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TRELVIN_DIST}/debian/postinst ${TRELVIN_DIST}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
