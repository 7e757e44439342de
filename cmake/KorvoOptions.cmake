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

# korvo_add_subsystem(NAME DEPS...) builds every .cpp of the calling folder
# (and of its posix/ subfolder, where present) into one static library of
# position-independent code, linked both into the shared library and into the
# test binaries, so tests reach the internals.
function(korvo_add_subsystem name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp)
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()  # a subsystem with headers only (or none yet)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
