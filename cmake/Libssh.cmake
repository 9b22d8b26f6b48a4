# The SSH library: libssh 0.12 or newer, built by scripts/build-libssh.sh into a private prefix
# as a static library, so the daemon carries it and nothing else on the machine sees it.
# TASKORO_LIBSSH_PREFIX names another prefix with such a build. Defines the target taskoro::libssh.
set(TASKORO_LIBSSH_PREFIX /opt/taskoro-libssh-0.12
    CACHE PATH "Prefix of the libssh 0.12 build the daemon links (scripts/build-libssh.sh)")
set(taskoro_libssh_hint
    "Build it with `bash scripts/build-libssh.sh` (as root: it builds Debian's libssh 0.12 \
source package into /opt/taskoro-libssh-0.12), or point TASKORO_LIBSSH_PREFIX at another \
libssh 0.12 build. Debian 12's libssh-dev (0.10) has no post-quantum key exchange.")

# The static library's own dependencies, which its package names as targets.
find_package(ZLIB REQUIRED)
find_package(libssh 0.12 CONFIG QUIET PATHS ${TASKORO_LIBSSH_PREFIX} NO_DEFAULT_PATH)
if(NOT libssh_FOUND)
  if(libssh_CONSIDERED_VERSIONS)
    set(found "libssh ${libssh_CONSIDERED_VERSIONS} in ${TASKORO_LIBSSH_PREFIX}")
  else()
    set(found "no libssh in ${TASKORO_LIBSSH_PREFIX}")
  endif()
  message(FATAL_ERROR "The daemon needs libssh 0.12 or newer; found ${found}. "
                      "${taskoro_libssh_hint}")
endif()
get_target_property(taskoro_libssh_type ssh TYPE)
if(NOT taskoro_libssh_type STREQUAL "STATIC_LIBRARY")
  message(FATAL_ERROR "libssh in ${TASKORO_LIBSSH_PREFIX} is not a static library. "
                      "${taskoro_libssh_hint}")
endif()
message(STATUS "libssh ${libssh_VERSION}: ${TASKORO_LIBSSH_PREFIX}")

add_library(taskoro::libssh INTERFACE IMPORTED)
target_link_libraries(taskoro::libssh INTERFACE ssh Threads::Threads)
