# Third-party parts of the Windows cross build, with the same names the Linux
# build gets from find_package/pkg-config, so the subfolders link them alike.

# libsodium: built for mingw by scripts/build-windows into
# NIMBRA_WINDOWS_PREFIX. Named like the Linux build's pkg-config target so
# the subfolders link it alike; set here from the prefix rather than through
# pkg-config, whose cached answer would outlive a change of prefix.
set(_nimbra_sodium_lib "${NIMBRA_WINDOWS_PREFIX}/lib/libsodium.a")
if(NOT NIMBRA_WINDOWS_PREFIX OR NOT EXISTS "${_nimbra_sodium_lib}")
  nimbra_configure_error("the Windows build needs libsodium built for mingw in NIMBRA_WINDOWS_PREFIX ('${NIMBRA_WINDOWS_PREFIX}' has no lib/libsodium.a); use scripts/build-windows")
endif()
find_package(Threads REQUIRED)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION "${_nimbra_sodium_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${NIMBRA_WINDOWS_PREFIX}/include"
  # Without it sodium.h declares its functions as DLL imports.
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# Boost 1.81, header-only parts, from Debian's headers. The folder we add
# holds nothing but a link to them: adding /usr/include itself would put
# the Linux C library's headers before mingw's.
set(NIMBRA_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost 1.81 headers the Windows build uses")
set(_nimbra_boost_version_file "${NIMBRA_BOOST_HEADERS}/version.hpp")
if(NOT EXISTS "${_nimbra_boost_version_file}")
  nimbra_configure_error("the Windows build needs Boost 1.81 headers in ${NIMBRA_BOOST_HEADERS} (Debian package libboost1.81-dev)")
endif()
file(STRINGS "${_nimbra_boost_version_file}" _nimbra_boost_version REGEX "^#define BOOST_LIB_VERSION ")
if(NOT _nimbra_boost_version MATCHES "\"1_81\"")
  nimbra_configure_error("the Windows build needs Boost 1.81 headers, ${NIMBRA_BOOST_HEADERS} has ${_nimbra_boost_version} (Debian package libboost1.81-dev)")
endif()
set(_nimbra_boost_include "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${_nimbra_boost_include}")
file(CREATE_LINK "${NIMBRA_BOOST_HEADERS}" "${_nimbra_boost_include}/boost" SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
# Imported targets' include folders are system folders (-isystem).
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_nimbra_boost_include}")
# Whatever uses Asio also links these: add them where Asio is compiled.
set(NIMBRA_ASIO_WIN32_LIBS ws2_32 mswsock)

# GoogleTest from Debian's sources (package googletest), compiled with mingw.
set(NIMBRA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources the Windows build compiles")
if(NOT EXISTS "${NIMBRA_GOOGLETEST_SOURCE}/CMakeLists.txt")
  nimbra_configure_error("the Windows build needs GoogleTest's sources in ${NIMBRA_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${NIMBRA_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
