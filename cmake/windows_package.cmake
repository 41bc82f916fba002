# The Windows installer (scripts/build-windows.sh --package, or cpack -G NSIS in
# build-windows/): Quillmere-VERSION-win64.exe, a 64-bit NSIS installer that puts the two
# programs and the page into one folder (the programs find static/ beside themselves) and
# adds a Start-menu entry for the launcher.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS quillmere-server RUNTIME DESTINATION . COMPONENT server)
if(TARGET quillmere-desktop)
  install(TARGETS quillmere-desktop RUNTIME DESTINATION . COMPONENT server)
endif()
install(DIRECTORY static DESTINATION . COMPONENT server)
install(FILES README.md DESTINATION . COMPONENT server)

# The country file of DXCC entities beside the programs (where the server looks for it on
# Windows), copied at build time from Debian's hamradio-files package with its licence.
set(QM_COUNTRY_FILE /usr/share/hamradio-files/cty.csv)
set(QM_COUNTRY_FILE_LICENCE /usr/share/doc/hamradio-files/copyright)
if(EXISTS ${QM_COUNTRY_FILE})
  add_custom_command(TARGET quillmere-server POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QM_COUNTRY_FILE} $<TARGET_FILE_DIR:quillmere-server>/cty.csv
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QM_COUNTRY_FILE_LICENCE} $<TARGET_FILE_DIR:quillmere-server>/cty-copyright.txt)
  install(FILES $<TARGET_FILE_DIR:quillmere-server>/cty.csv $<TARGET_FILE_DIR:quillmere-server>/cty-copyright.txt
          DESTINATION . COMPONENT server)
else()
  message(WARNING "${QM_COUNTRY_FILE} is missing (Debian package hamradio-files): the installer ships no country file")
endif()

file(STRINGS src/version.hpp QM_VERSION_LINE REGEX "constexpr const char\\* VERSION = ")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" QM_VERSION "${QM_VERSION_LINE}")
file(STRINGS src/version.hpp QM_DISPLAY_LINE REGEX "DISPLAY_VERSION = ")
string(REGEX REPLACE ".*DISPLAY_VERSION = \"([^\"]+)\".*" "\\1" QM_DISPLAY_VERSION "${QM_DISPLAY_LINE}")

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME Quillmere)
set(CPACK_PACKAGE_VENDOR "Quillmere")
set(CPACK_PACKAGE_VERSION "${QM_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "Quillmere-${QM_VERSION}-win64")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local FT8 station service: receive monitoring, radio control, logbook")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Quillmere")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Quillmere")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/README.md")
set(CPACK_MONOLITHIC_INSTALL ON)
set(CPACK_NSIS_DISPLAY_NAME "Quillmere ${QM_DISPLAY_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME "Quillmere ${QM_DISPLAY_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# A 64-bit installer: makensis with the amd64 target.
set(CPACK_NSIS_EXECUTABLE "${CMAKE_SOURCE_DIR}/scripts/windows/makensis-amd64.sh")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_PACKAGE_EXECUTABLES "quillmere-desktop" "Quillmere")
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_URL_INFO_ABOUT "http://127.0.0.1:8737/")
include(CPack)
