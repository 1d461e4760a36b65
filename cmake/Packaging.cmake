# The files around the program, where Debian puts them (debian/ builds the
# Debian package from this install):
#   man pages        share/man/man8/trelvin.8.gz, trelvin-calibrate.8.gz
#   systemd units    TRELVIN_SYSTEMD_UNITDIR/trelvin@.service,
#                    TRELVIN_SYSTEMD_UNITDIR/zarvonix-node@.target
#   udev rule        TRELVIN_UDEV_RULESDIR/65-trelvin-touch.rules
#   completion       share/bash-completion/completions/trelvin,
#                    trelvin-calibrate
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

# trelvin-calibrate's man page and completion, as trelvin's.
configure_file(${TRELVIN_DIST}/trelvin-calibrate.8.in ${TRELVIN_DIST_BUILD}/trelvin-calibrate.8 @ONLY)
add_custom_command(
  OUTPUT ${TRELVIN_DIST_BUILD}/trelvin-calibrate.8.gz
  COMMAND ${TRELVIN_GZIP} -9 -n -k -f ${TRELVIN_DIST_BUILD}/trelvin-calibrate.8
  DEPENDS ${TRELVIN_DIST_BUILD}/trelvin-calibrate.8
  COMMENT "Compressing trelvin-calibrate's man page"
  VERBATIM)
add_custom_target(trelvin_calibrate_man ALL DEPENDS ${TRELVIN_DIST_BUILD}/trelvin-calibrate.8.gz)
install(FILES ${TRELVIN_DIST_BUILD}/trelvin-calibrate.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${TRELVIN_DIST}/trelvin-calibrate.bash
        DESTINATION ${TRELVIN_BASH_COMPLETIONDIR} RENAME trelvin-calibrate)
install(FILES ${TRELVIN_DIST}/examples/60-trelvin.rules ${TRELVIN_DIST}/examples/ttyS1.conf
              ${TRELVIN_DIST}/examples/zarvonix-consumer@.service
        DESTINATION ${TRELVIN_EXAMPLESDIR})

# The unit names the installed program by its full path, and where the
# unit and the udev rule go depends on the prefix, so all are settled when
# installing:
# "cmake --install --prefix" and the package build choose the prefix only
# then.
set(TRELVIN_UNIT_TEMPLATE ${TRELVIN_DIST}/trelvin@.service.in)
set(_trelvin_unit_install [=[
  # trelvin_lib_dir(VAR SETTING SUBDIR): SETTING, or by default /lib/SUBDIR
  # under the prefix /usr (Debian's place for systemd units and udev rules)
  # and lib/SUBDIR under any other; a relative one under the prefix.
  function(trelvin_lib_dir var setting subdir)
    set(_dir "${setting}")
    if(_dir STREQUAL "")
      if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(_dir "/lib/${subdir}")
      else()
        set(_dir "lib/${subdir}")
      endif()
    endif()
    if(NOT IS_ABSOLUTE "${_dir}")
      set(_dir "${CMAKE_INSTALL_PREFIX}/${_dir}")
    endif()
    set(${var} "${_dir}" PARENT_SCOPE)
  endfunction()
  trelvin_lib_dir(_unitdir "@TRELVIN_SYSTEMD_UNITDIR@" systemd/system)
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
  file(INSTALL DESTINATION "${_unitdir}" TYPE FILE FILES "@TRELVIN_DIST@/zarvonix-node@.target")
  trelvin_lib_dir(_rulesdir "@TRELVIN_UDEV_RULESDIR@" udev/rules.d)
  file(INSTALL DESTINATION "${_rulesdir}" TYPE FILE FILES "@TRELVIN_DIST@/65-trelvin-touch.rules")
]=])
string(CONFIGURE "${_trelvin_unit_install}" _trelvin_unit_install @ONLY)
install(CODE "${_trelvin_unit_install}")
