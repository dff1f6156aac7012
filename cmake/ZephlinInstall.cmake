# Where `cmake --install` puts the system's pieces, and the systemd units
# written for the tree they are installed into.
#
# Every destination is relative to the install prefix unless it is absolute,
# so `cmake --install build --prefix P` puts the programs in P/sbin and P/bin
# and the units in P/lib/systemd/system, and the units name the programs and
# files under P.  Configuration goes under the configured sysconfdir: P/etc
# when it is relative, /etc for the prefix /usr (as GNUInstallDirs has it),
# or the absolute folder given with -DCMAKE_INSTALL_SYSCONFDIR.
include(GNUInstallDirs)

set(ZEPHLIN_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go (relative to the install prefix unless absolute)")

# The configuration folder's destination: relative (under the prefix) or
# absolute.  GNUInstallDirs maps etc to /etc for the prefix /usr only in its
# FULL_ form; the files go where the units read them.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(ZEPHLIN_SYSCONF_DEST "${CMAKE_INSTALL_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND CMAKE_INSTALL_SYSCONFDIR STREQUAL "etc")
  set(ZEPHLIN_SYSCONF_DEST "/etc")
else()
  set(ZEPHLIN_SYSCONF_DEST "${CMAKE_INSTALL_SYSCONFDIR}")
endif()

# polkitd reads actions from /usr/share/polkit-1/actions only: under the
# prefix /usr that is share/polkit-1/actions below it; for any other prefix
# the action still goes there.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_zephlin_polkit_default "${CMAKE_INSTALL_DATADIR}/polkit-1/actions")
else()
  set(_zephlin_polkit_default "/usr/share/polkit-1/actions")
endif()
set(ZEPHLIN_POLKIT_ACTIONDIR "${_zephlin_polkit_default}" CACHE STRING
    "Where the polkit actions go (polkitd reads /usr/share/polkit-1/actions)")

# The sandbox every root daemon of ours runs in (see unit-sandbox.conf).
file(READ "${CMAKE_CURRENT_LIST_DIR}/unit-sandbox.conf" ZEPHLIN_UNIT_SANDBOX)
string(STRIP "${ZEPHLIN_UNIT_SANDBOX}" ZEPHLIN_UNIT_SANDBOX)

# zephlin_install_unit(<template.service.in>)
# Installs the unit written from the template at install time, with these
# variables naming the installed tree: @SBINDIR@, @BINDIR@, @SYSCONFDIR@,
# @DOCDIR@ (absolute, under the prefix `cmake --install` was given), and
# @ZEPHLIN_UNIT_SANDBOX@.
function(zephlin_install_unit template)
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
    foreach(_pair \"SBINDIR=${CMAKE_INSTALL_SBINDIR}\" \"BINDIR=${CMAKE_INSTALL_BINDIR}\"
                  \"DOCDIR=${CMAKE_INSTALL_DOCDIR}\" \"SYSCONFDIR=${ZEPHLIN_SYSCONF_DEST}\")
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
  install(FILES "${staged}" DESTINATION "${ZEPHLIN_UNITDIR}")
endfunction()
