# Cross build for 32-bit Windows with mingw-w64 (posix thread model), run
# under Wine. The static Crypto++, libdeflate and GoogleTest come from
# tools/setup/win32-deps.sh (its cache folder, or KORVO_WIN32_DEPS).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(NOT KORVO_WIN32_DEPS)
  if(DEFINED ENV{KORVO_WIN32_DEPS})
    set(KORVO_WIN32_DEPS $ENV{KORVO_WIN32_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(KORVO_WIN32_DEPS $ENV{XDG_CACHE_HOME}/korvo/win32-deps)
  else()
    set(KORVO_WIN32_DEPS $ENV{HOME}/.cache/korvo/win32-deps)
  endif()
endif()
set(KORVO_WIN32_DEPS ${KORVO_WIN32_DEPS} CACHE PATH "Static Windows builds of the dependencies")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KORVO_WIN32_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
find_program(KORVO_WINE wine)
if(KORVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVO_WINE})
endif()
