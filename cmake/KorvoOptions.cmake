# Compiler settings shared by every target.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Machine faults on worker threads are turned into C++ exceptions by a signal
# handler; the code they interrupt must be able to unwind from any instruction.
add_compile_options(-fnon-call-exceptions -fasynchronous-unwind-tables)
if(KORVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # Windows 7 API level; everything (C++ runtime, threads, dependencies)
  # linked statically, so the DLL and korvo.exe import only system DLLs.
  # C99 printf formats (%zu, %llu) from the mingw runtime, as on Linux.
  add_compile_definitions(_WIN32_WINNT=0x0601 __USE_MINGW_ANSI_STDIO=1)
  add_link_options(-static)
  set(KORVO_PLATFORM_BACKEND win32)
else()
  set(KORVO_PLATFORM_BACKEND posix)
endif()

# korvo_add_subsystem(NAME DEPS...) builds every .cpp of the calling folder
# (and of its backend subfolder, posix/ or win32/, where present) into one static library of
# position-independent code, linked both into the shared library and into the
# test binaries, so tests reach the internals.
#
# Each library's include directory holds only its own folder: the build tree
# gets include-roots/<folder>/<folder>, a link to src/<folder>, and the
# library exports include-roots/<folder>. A library sees its own headers and,
# through its links, those of the libraries below it, so "#include
# "session/..."" from formats/ fails to compile, not only to link.
# korvo_include_root(OUT FOLDER ROOT-NAME): the include root that makes
# FOLDER reachable as "<its name>/..." and nothing else.
function(korvo_include_root out folder root_name)
  get_filename_component(_name ${folder} NAME)
  set(_root ${PROJECT_BINARY_DIR}/include-roots/${root_name})
  if(NOT EXISTS ${_root}/${_name})
    file(MAKE_DIRECTORY ${_root})
    file(CREATE_LINK ${folder} ${_root}/${_name} SYMBOLIC)
  endif()
  set(${out} ${_root} PARENT_SCOPE)
endfunction()

function(korvo_add_subsystem name)
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  korvo_include_root(_root ${CMAKE_CURRENT_SOURCE_DIR} ${_folder})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${KORVO_PLATFORM_BACKEND}/*.cpp)
  if(_src)
    add_library(${name} STATIC ${_src})
    set(_scope PUBLIC)
  else()  # a subsystem with headers only (or none yet)
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} ${_root})
  target_link_libraries(${name} ${_scope} ${ARGN})
endfunction()
