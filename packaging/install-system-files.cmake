# Runs at install time, for `cmake --install` and for cpack alike, when
# CMAKE_INSTALL_PREFIX is the prefix actually in use. file(INSTALL) puts
# DESTDIR in front of every path by itself.

# The units name the programs by their installed paths. One staged copy per
# destination, so that installs running side by side (cpack and cmake
# --install, say) never share a half-written file.
string(MD5 zeb_dest_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(zeb_program zeb zeb-listen)
    file(READ "${ZEB_PACKAGING_DIR}/${zeb_program}.service" zeb_unit)
    string(REPLACE "ExecStart=/usr/bin/${zeb_program} "
                   "ExecStart=${CMAKE_INSTALL_PREFIX}/bin/${zeb_program} " zeb_unit "${zeb_unit}")
    set(zeb_staged "${ZEB_STAGING_DIR}/unit-${zeb_dest_key}/${zeb_program}.service")
    file(WRITE "${zeb_staged}" "${zeb_unit}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
         FILES "${zeb_staged}")
endforeach()

# The units read /etc/default/zeb, /etc/default/zeb-listen and
# /etc/zeb/zeb.json. Only an install into /usr (the package) provides them;
# other prefixes find samples in share/doc/zeb. An install straight onto a system (no DESTDIR) never
# replaces a file that is already there, as it may hold local edits.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    return()
endif()
function(zeb_install_etc source dir name)
    if(NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT EXISTS "${dir}/${name}")
        file(INSTALL DESTINATION "${dir}" TYPE FILE RENAME "${name}" FILES "${source}")
    endif()
endfunction()
zeb_install_etc("${ZEB_PACKAGING_DIR}/zeb.default" /etc/default zeb)
zeb_install_etc("${ZEB_PACKAGING_DIR}/zeb-listen.default" /etc/default zeb-listen)
if(ZEB_HAS_EXAMPLE)
    zeb_install_etc("${ZEB_EXAMPLE}" /etc/zeb zeb.json)
endif()
