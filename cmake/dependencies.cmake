# Third-party libraries, all from Debian's packages. The Windows cross build takes Boost's headers
# from the same package and finds nghttp2 and GoogleTest in VORPA_CROSS_PREFIX, where
# scripts/cross-deps builds them from Debian's sources.
add_library(vorpa_deps INTERFACE)
find_package(Threads REQUIRED)
target_link_libraries(vorpa_deps INTERFACE Threads::Threads)

if(CMAKE_CROSSCOMPILING AND WIN32)
    # Only Boost may come from the build machine's /usr/include: a folder holding just a link to
    # it keeps glibc's headers out of the MinGW build.
    set(VORPA_BOOST_ROOT "/usr/include/boost" CACHE PATH "Boost headers (the boost/ folder)")
    set(boost_shim "${CMAKE_BINARY_DIR}/boost-include")
    file(MAKE_DIRECTORY "${boost_shim}")
    file(CREATE_LINK "${VORPA_BOOST_ROOT}" "${boost_shim}/boost" SYMBOLIC)
    target_include_directories(vorpa_deps SYSTEM INTERFACE "${boost_shim}")

    if(NOT VORPA_CROSS_PREFIX)
        message(FATAL_ERROR "VORPA_CROSS_PREFIX must name the folder that scripts/cross-deps filled")
    endif()
    find_library(VORPA_NGHTTP2_LIB NAMES libnghttp2.a nghttp2 PATHS "${VORPA_CROSS_PREFIX}/lib"
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    target_include_directories(vorpa_deps SYSTEM INTERFACE "${VORPA_CROSS_PREFIX}/include")
    target_compile_definitions(vorpa_deps INTERFACE NGHTTP2_STATICLIB)
    target_link_libraries(vorpa_deps INTERFACE "${VORPA_NGHTTP2_LIB}" ws2_32 mswsock bcrypt)
else()
    find_package(Boost 1.81 REQUIRED)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
    target_link_libraries(vorpa_deps INTERFACE Boost::headers OpenSSL::Crypto PkgConfig::NGHTTP2)
endif()

if(WIN32)
    target_compile_definitions(vorpa_deps INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
                                                    NOMINMAX UNICODE _UNICODE)
endif()
target_compile_definitions(vorpa_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)
