# Installation (GNUInstallDirs) and the Debian packages (CPack, one package per component).
# Everything of the bridge is component "bridge" (package halvren-scpi); python/CMakeLists.txt,
# when present, installs the client module as component "python" (package python3-halvren).
include(GNUInstallDirs)

set(_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# Full RELRO, as Debian builds its binaries.
foreach(_exe IN ITEMS halvren-scpi halvren-sim)
  target_link_options(${_exe} PRIVATE -Wl,-z,relro,-z,now)
endforeach()
install(TARGETS halvren-scpi halvren-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bridge)

# The man pages carry the project's version; the python component's programs have theirs.
set(_bridge_pages halvren-scpi.1 halvren-sim.1)
set(_python_pages halvren-log.1 halvren-capture.1 halvren-view.1)
set(_pages_in)
foreach(_page IN LISTS _bridge_pages _python_pages)
  configure_file(${_pkg}/man/${_page} ${_gen}/man/${_page} @ONLY)
  list(APPEND _pages_in ${_gen}/man/${_page})
endforeach()
# Debian wants man pages and changelogs compressed; gzip -n keeps the bytes reproducible. Made
# when CMake configures (again whenever a page changes), so that an install or a package works
# after any build, even one of the two programs alone (scripts/demo).
foreach(_src IN ITEMS ${_pages_in} ${_pkg}/debian/changelog)
  get_filename_component(_name ${_src} NAME)
  execute_process(COMMAND gzip -9nc ${_src} OUTPUT_FILE ${_gen}/${_name}.gz
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/debian/changelog)
list(TRANSFORM _bridge_pages REPLACE "(.+)" "${_gen}/\\1.gz" OUTPUT_VARIABLE _bridge_pages_gz)
install(FILES ${_bridge_pages_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bridge)

# The unit names the bridge by the bin directory of this install, so it is written at install time,
# when the prefix is known.
configure_file(${_pkg}/install_unit.cmake.in ${_gen}/install_unit.cmake @ONLY)
install(SCRIPT ${_gen}/install_unit.cmake COMPONENT bridge)

set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/halvren-scpi)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/ARCHITECTURE.md
  ${CMAKE_SOURCE_DIR}/RELIABILITY.md ${CMAKE_SOURCE_DIR}/BENCHMARKS.md
  ${_pkg}/debian/copyright ${_gen}/changelog.gz
  DESTINATION ${_docdir} COMPONENT bridge)
# Everything the README links to, where its links point.
file(GLOB _pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES ${_pages} DESTINATION ${_docdir}/docs COMPONENT bridge)
install(FILES ${_pkg}/README.md DESTINATION ${_docdir}/packaging COMPONENT bridge)
install(FILES ${CMAKE_SOURCE_DIR}/sim/README.md DESTINATION ${_docdir}/sim COMPONENT bridge)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/plot_waveform.py
  DESTINATION ${_docdir}/examples COMPONENT bridge)
# An example only: the USB ids are the meter's, to be filled in (see the README).
install(FILES ${_pkg}/udev/60-halvren-scpi.rules ${_pkg}/systemd/ttyACM0.env
  DESTINATION ${_docdir}/examples COMPONENT bridge)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvren-scpi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "halvren-scpi developers <halvren-scpi@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install-time unit must see /usr as its prefix, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME halvren-scpi)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "SCPI over TCP bridge for Halvren handheld meters
halvren-scpi makes a handheld Halvren meter (multimeter, two-channel
oscilloscope and signal generator) on its USB serial port usable as a SCPI
instrument on a loopback TCP port, for PyVISA, lxi-tools and bench scripts:
meter readings, scope control and waveform transfer.
.
The package holds the bridge, a meter simulator on a pseudo-terminal
(halvren-sim), a systemd template unit that runs one bridge per meter, and an
example udev rule that starts it when the meter is plugged in.")
set(CPACK_COMPONENTS_ALL bridge)

# Debian's Python packages byte-compile on install and remove the byte code on removal, so that
# nothing of the package stays importable once it is gone.
configure_file(${_pkg}/debian/python3-halvren.postinst ${_gen}/python/postinst COPYONLY)
configure_file(${_pkg}/debian/python3-halvren.prerm ${_gen}/python/prerm COPYONLY)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${_gen}/python/postinst ${_gen}/python/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-halvren)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-pyvisa, python3-pyvisa-py, python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-matplotlib, python3-pymeasure")
# halvren-log --metrics only: imported when the option is given
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-prometheus-client")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client for the halvren-scpi bridge
The halvren module and the programs halvren-log, halvren-capture and
halvren-view talk to a Halvren meter through halvren-scpi with PyVISA.")
# halvren-capture's .h5 series only: h5py is imported when one is asked for.
string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS ", python3-h5py")
install(FILES ${CMAKE_SOURCE_DIR}/python/README.md ${_pkg}/debian/copyright ${_gen}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-halvren COMPONENT python)
list(TRANSFORM _python_pages REPLACE "(.+)" "${_gen}/\\1.gz" OUTPUT_VARIABLE _python_pages_gz)
install(FILES ${_python_pages_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT python)

include(CPack)
