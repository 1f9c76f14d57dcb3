# System libraries (Debian 12 packages installed by scripts/setup).
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(ZELVOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Asio is used with C++20 coroutines; keep its deprecated surface out.
add_library(zelvor_asio INTERFACE)
target_link_libraries(zelvor_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(zelvor_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(ZELVOR_TSAN)
  # With std::atomic, Asio lets go of a shared executor with a release decrement and a separate
  # acquire fence, which the thread sanitizer cannot follow: the last copy let go on another thread
  # was reported as a race. Its own counter's decrement orders both ways by itself.
  target_compile_definitions(zelvor_asio INTERFACE BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()
