# What an installed Lumenveil consists of besides its programs, and its Debian package.
#
# The package is made by CPack's DEB generator from this build's own install rules: the tests
# package the tree they have just built in seconds, and scripts/package makes the release build.
# dpkg-shlibdeps computes the run-time dependencies of what the binaries link; the libraries
# they load only when a feature is used are named below, libddcutil as a recommendation.

find_program(GZIP_EXE gzip REQUIRED)

# Manual pages and the Debian changelog, compressed as Debian installs them.
set(compressed_dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)
set(compressed)
foreach(source data/man/lumenveil.1 data/man/lumenveil-rig.1 data/debian/changelog)
    get_filename_component(name ${source} NAME)
    if(name STREQUAL "changelog")
        set(name changelog.Debian)
    endif()
    set(output ${compressed_dir}/${name}.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed_dir}
        COMMAND ${GZIP_EXE} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${output}
        DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${output})
endforeach()
add_custom_target(lumenveil-compressed-docs ALL DEPENDS ${compressed})

install(FILES ${compressed_dir}/lumenveil.1.gz ${compressed_dir}/lumenveil-rig.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${compressed_dir}/changelog.Debian.gz data/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumenveil)
# Not an upload to Debian's archive: its first changelog entry closes no bug.
install(FILES data/debian/lintian-overrides RENAME lumenveil
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
install(FILES data/org.lumenveil.Lumenveil.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES data/completions/bash/lumenveil data/completions/bash/lumenveil-rig
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES data/completions/zsh/_lumenveil
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES data/completions/fish/lumenveil.fish data/completions/fish/lumenveil-rig.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumenveil)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "The Lumenveil developers <maintainers@lumenveil.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://lumenveil.org/)
# CPack indents the lines after the first itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "use an external monitor with the laptop open
Lumenveil is a tray utility that switches a laptop's built-in display off
while the lid stays open and an external monitor is connected, so that the
monitor becomes the only screen, and always brings the built-in display back:
from its menu, when the last monitor goes away, on quit, by an emergency
shortcut, from the command line, and even after a crash.
.
It works on GNOME, KDE Plasma and X11 desktops, and redirects the brightness
keys to the external monitor's own brightness over DDC/CI.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so not seen by dpkg-shlibdeps: the session bus (libsystemd0), the X11
# stack (libxcb-randr0; libxcb1 itself is linked, and found), the KDE stack
# (libwayland-client0), Qt's Wayland platform plugin (qt6-wayland: a Wayland session need not
# run Xwayland, and Qt has no other way to draw there) and Qt's SVG plugins (libqt6svg6: the
# icons are SVG).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libsystemd0, libxcb-randr0, libwayland-client0, qt6-wayland, libqt6svg6")
# A monitor's own brightness; the rest works without it. ddcutil's udev rule gives the seat's
# user the I2C devices, which Debian otherwise leaves to root alone.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libddcutil4 | libddcutil5, ddcutil")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
