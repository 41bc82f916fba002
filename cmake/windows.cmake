# Third-party libraries for the Windows cross build, as targets named like the ones the Linux
# build finds (Boost::headers, Boost::url, nlohmann_json::nlohmann_json, SQLite::SQLite3,
# PkgConfig::PORTAUDIO, OpenSSL::Crypto), so the rest of the build is the same for both.
#
# QM_WINDOWS_SOURCES names the directory that scripts/windows/fetch-sources.sh filled: the
# Debian source trees of SQLite (with its amalgamation sqlite3.c made by
# scripts/build-windows.sh) and PortAudio. Boost and nlohmann::json are header-only and come
# from the host's Debian packages; only their own directories are put on the include path.
if(NOT QM_WINDOWS_SOURCES)
  message(FATAL_ERROR "QM_WINDOWS_SOURCES is not set: use scripts/build-windows.sh")
endif()

set(QM_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QM_HOST_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${QM_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QM_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 API level; Unicode API entry points; no GDI names from windows.h (its ERROR macro
# would clash with our enumerators).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L  # gmtime_r, localtime_r
  $<$<COMPILE_LANGUAGE:CXX>:WIN32_LEAN_AND_MEAN> $<$<COMPILE_LANGUAGE:CXX>:NOGDI>
  $<$<COMPILE_LANGUAGE:CXX>:UNICODE> $<$<COMPILE_LANGUAGE:CXX>:_UNICODE>)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QM_HOST_HEADERS})
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Boost.URL through its single source include.
file(WRITE ${CMAKE_BINARY_DIR}/boost_url_src.cpp "#include <boost/url/src.hpp>\n")
add_library(qm_boost_url STATIC ${CMAKE_BINARY_DIR}/boost_url_src.cpp)
target_link_libraries(qm_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS qm_boost_url)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QM_HOST_HEADERS})

# SHA-256 comes from the Windows CNG API (bcrypt) there.
add_library(OpenSSL::Crypto INTERFACE IMPORTED)
target_link_libraries(OpenSSL::Crypto INTERFACE bcrypt)

# SQLite: the amalgamation of Debian's source tree.
enable_language(C)
set(QM_SQLITE_DIR ${QM_WINDOWS_SOURCES}/sqlite3-amalgamation)
add_library(qm_sqlite3 STATIC ${QM_SQLITE_DIR}/sqlite3.c)
target_include_directories(qm_sqlite3 SYSTEM PUBLIC ${QM_SQLITE_DIR})
target_compile_definitions(qm_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_ENABLE_FTS5
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_WIN32_MALLOC)
target_compile_options(qm_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS qm_sqlite3)

# PortAudio with the Windows MME host API (present on every Windows; WASAPI and DirectSound
# are left out to keep the build small and the device list free of duplicates).
set(QM_PA ${QM_WINDOWS_SOURCES}/portaudio19)
add_library(qm_portaudio STATIC
  ${QM_PA}/src/common/pa_allocation.c ${QM_PA}/src/common/pa_converters.c ${QM_PA}/src/common/pa_cpuload.c
  ${QM_PA}/src/common/pa_debugprint.c ${QM_PA}/src/common/pa_dither.c ${QM_PA}/src/common/pa_front.c
  ${QM_PA}/src/common/pa_process.c ${QM_PA}/src/common/pa_ringbuffer.c ${QM_PA}/src/common/pa_stream.c
  ${QM_PA}/src/common/pa_trace.c
  ${QM_PA}/src/os/win/pa_win_hostapis.c ${QM_PA}/src/os/win/pa_win_util.c ${QM_PA}/src/os/win/pa_win_waveformat.c
  ${QM_PA}/src/os/win/pa_win_coinitialize.c ${QM_PA}/src/os/win/pa_x86_plain_converters.c
  ${QM_PA}/src/hostapi/wmme/pa_win_wmme.c)
target_include_directories(qm_portaudio SYSTEM PUBLIC ${QM_PA}/include)
target_include_directories(qm_portaudio PRIVATE ${QM_PA}/src/common ${QM_PA}/src/os/win)
target_compile_definitions(qm_portaudio PRIVATE PA_USE_WMME=1 PA_USE_DS=0 PA_USE_WASAPI=0 PA_USE_WDMKS=0 PA_USE_ASIO=0
  PA_USE_SKELETON=0)
target_compile_definitions(qm_portaudio PUBLIC PA_LITTLE_ENDIAN)
target_compile_options(qm_portaudio PRIVATE -w)
target_link_libraries(qm_portaudio PUBLIC winmm ole32 uuid)
add_library(PkgConfig::PORTAUDIO ALIAS qm_portaudio)

# GoogleTest from Debian's googletest sources.
if(QUILLMERE_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)  # GTest::gtest, ...
endif()

# ICU's common library (the "uc" part: Unicode properties and case mapping, with their
# tables built in) from Debian's source tree, with ICU's stub data library: the service
# uses no locale data.
set(QM_ICU ${QM_WINDOWS_SOURCES}/icu/source)
if(EXISTS ${QM_ICU}/common/ucasemap.cpp)
  file(GLOB QM_ICU_COMMON_SOURCES ${QM_ICU}/common/*.cpp)
  add_library(qm_icuuc STATIC ${QM_ICU_COMMON_SOURCES} ${QM_ICU}/stubdata/stubdata.cpp)
  target_include_directories(qm_icuuc SYSTEM PUBLIC ${QM_ICU}/common)
  target_compile_definitions(qm_icuuc PUBLIC U_STATIC_IMPLEMENTATION)
  target_compile_definitions(qm_icuuc PRIVATE U_COMMON_IMPLEMENTATION)
  target_compile_options(qm_icuuc PRIVATE -w)
  target_link_libraries(qm_icuuc PUBLIC advapi32)
  add_library(ICU::uc ALIAS qm_icuuc)
endif()
