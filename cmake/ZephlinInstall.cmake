# Where `cmake --install` puts the system's pieces, and the systemd units
# written for the tree they are installed into.
#
# Every destination is relative to the install prefix, so
# `cmake --install build --prefix P` (with DESTDIR or without) writes
# nothing outside P: the programs go to P/sbin and P/bin, the units to
# P/lib/systemd/system, the polkit action to P/share/polkit-1/actions, and
# the units name the programs and files under P.  The one exception is the
# configuration folder when installing to the configured prefix: /etc for
# the prefix /usr (as GNUInstallDirs has it) or the absolute folder given
# with -DCMAKE_INSTALL_SYSCONFDIR; installed under another prefix it is
# P/etc.
include(GNUInstallDirs)

set(ZEPHLIN_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go (relative to the install prefix unless absolute)")

# The configuration folder for the configured prefix: relative (under the
# prefix) or absolute.  GNUInstallDirs maps etc to /etc for the prefix /usr
# only in its FULL_ form; the files go where the units read them.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(ZEPHLIN_SYSCONF_DEST "${CMAKE_INSTALL_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND CMAKE_INSTALL_SYSCONFDIR STREQUAL "etc")
  set(ZEPHLIN_SYSCONF_DEST "/etc")
else()
  set(ZEPHLIN_SYSCONF_DEST "${CMAKE_INSTALL_SYSCONFDIR}")
endif()

# Install-time code that sets _zephlin_etc to the configuration folder of
# the prefix being installed to (absolute, without DESTDIR).
set(ZEPHLIN_SYSCONF_CODE "
  if(IS_ABSOLUTE \"${ZEPHLIN_SYSCONF_DEST}\" AND \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    set(_zephlin_etc \"${ZEPHLIN_SYSCONF_DEST}\")
  elseif(IS_ABSOLUTE \"${ZEPHLIN_SYSCONF_DEST}\")
    set(_zephlin_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  else()
    set(_zephlin_etc \"\${CMAKE_INSTALL_PREFIX}/${ZEPHLIN_SYSCONF_DEST}\")
  endif()
")

# polkitd reads its actions from /usr/share/polkit-1/actions: under the
# prefix /usr that is where they go.  An install under another prefix puts
# the action in its own share/polkit-1/actions, which polkitd does not read
# (the README says what such an install needs).
set(ZEPHLIN_POLKIT_ACTIONDIR "${CMAKE_INSTALL_DATADIR}/polkit-1/actions" CACHE STRING
    "Where the polkit actions go (relative to the install prefix unless absolute)")

# zephlin_install_sysconf(<subfolder> <file>...)
# Installs configuration files (root's alone: they may hold secrets) into
# <subfolder> of the configuration folder of the prefix installed to.
function(zephlin_install_sysconf sub)
  set(files "")
  foreach(f ${ARGN})
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "\"${abs}\"")
  endforeach()
  list(JOIN files " " files)
  # file(INSTALL) puts DESTDIR in front of the destination itself.
  install(CODE "${ZEPHLIN_SYSCONF_CODE}
    file(INSTALL DESTINATION \"\${_zephlin_etc}/${sub}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE FILES ${files})
  ")
endfunction()

# The sandbox every root daemon of ours runs in (see unit-sandbox.conf).
file(READ "${CMAKE_CURRENT_LIST_DIR}/unit-sandbox.conf" ZEPHLIN_UNIT_SANDBOX)
string(STRIP "${ZEPHLIN_UNIT_SANDBOX}" ZEPHLIN_UNIT_SANDBOX)

# zephlin_install_configured(<template.in> <destination>)
# Installs the file written from the template at install time, with these
# variables naming the installed tree: @SBINDIR@, @BINDIR@, @SYSCONFDIR@,
# @DOCDIR@ (absolute, under the prefix `cmake --install` was given), and
# @ZEPHLIN_UNIT_SANDBOX@.
function(zephlin_install_configured template destination)
  get_filename_component(file "${template}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(name "${file}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(staged "${CMAKE_CURRENT_BINARY_DIR}/installed/${name}")
  # A copy written at build time for the tests, with the configured prefix.
  foreach(v SBINDIR BINDIR DOCDIR)
    set(${v} "${CMAKE_INSTALL_FULL_${v}}")
  endforeach()
  set(SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
  configure_file("${file}" "${CMAKE_CURRENT_BINARY_DIR}/${name}" @ONLY)
  install(CODE "
    set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    ${ZEPHLIN_SYSCONF_CODE}
    foreach(_pair \"SBINDIR=${CMAKE_INSTALL_SBINDIR}\" \"BINDIR=${CMAKE_INSTALL_BINDIR}\"
                  \"DOCDIR=${CMAKE_INSTALL_DOCDIR}\" \"SYSCONFDIR=\${_zephlin_etc}\")
      string(REGEX MATCH \"^([A-Z]+)=(.*)$\" _m \"\${_pair}\")
      if(IS_ABSOLUTE \"\${CMAKE_MATCH_2}\")
        set(\${CMAKE_MATCH_1} \"\${CMAKE_MATCH_2}\")
      else()
        set(\${CMAKE_MATCH_1} \"\${_prefix}/\${CMAKE_MATCH_2}\")
      endif()
    endforeach()
    set(ZEPHLIN_UNIT_SANDBOX [==[${ZEPHLIN_UNIT_SANDBOX}]==])
    configure_file(\"${file}\" \"${staged}\" @ONLY)
  ")
  install(FILES "${staged}" DESTINATION "${destination}")
endfunction()

# zephlin_install_unit(<template.service.in>): a systemd unit, so written.
function(zephlin_install_unit template)
  zephlin_install_configured("${template}" "${ZEPHLIN_UNITDIR}")
endfunction()
