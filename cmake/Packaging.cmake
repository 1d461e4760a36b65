# The files around the program, where Debian puts them (debian/ builds the
# Debian package from this install):
#   man page         share/man/man8/trelvin.8.gz
#   systemd unit     TRELVIN_SYSTEMD_UNITDIR/trelvin@.service
#   udev rule        TRELVIN_UDEV_RULESDIR/65-trelvin-touch.rules
#   completion       share/bash-completion/completions/trelvin
#   examples         share/doc/trelvin/examples/ (udev rule, unit settings,
#                    touch consumer unit)
# All of them follow the install prefix and DESTDIR.

set(TRELVIN_DIST ${PROJECT_SOURCE_DIR}/dist)
set(TRELVIN_DIST_BUILD ${PROJECT_BINARY_DIR}/dist)

set(TRELVIN_SYSTEMD_UNITDIR "" CACHE STRING
    "Directory for the systemd unit, absolute or under the prefix; empty: /lib/systemd/system for the prefix /usr (as Debian 12 has it), lib/systemd/system under any other prefix")
set(TRELVIN_UDEV_RULESDIR "" CACHE STRING
    "Directory for the udev rule that marks the controller's input device, absolute or under the prefix; empty: /lib/udev/rules.d for the prefix /usr (as Debian 12 has it), lib/udev/rules.d under any other prefix")
set(TRELVIN_BASH_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Directory for the bash completion, absolute or under the prefix")
set(TRELVIN_EXAMPLESDIR "${CMAKE_INSTALL_DOCDIR}/examples" CACHE STRING
    "Directory for the example udev rule, unit settings and consumer unit, absolute or under the prefix")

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
              ${TRELVIN_DIST}/examples/zarvonix-consumer.service
        DESTINATION ${TRELVIN_EXAMPLESDIR})

# The unit names the installed program by its full path, and where the
# unit and the udev rule go depends on the prefix, so all are settled when
# installing:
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
  set(_rulesdir "@TRELVIN_UDEV_RULESDIR@")
  if(_rulesdir STREQUAL "")
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(_rulesdir "/lib/udev/rules.d")
    else()
      set(_rulesdir "lib/udev/rules.d")
    endif()
  endif()
  if(NOT IS_ABSOLUTE "${_rulesdir}")
    set(_rulesdir "${CMAKE_INSTALL_PREFIX}/${_rulesdir}")
  endif()
  file(INSTALL DESTINATION "${_rulesdir}" TYPE FILE FILES "@TRELVIN_DIST@/65-trelvin-touch.rules")
]=])
string(CONFIGURE "${_trelvin_unit_install}" _trelvin_unit_install @ONLY)
install(CODE "${_trelvin_unit_install}")
