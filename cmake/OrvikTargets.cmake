# The product is one static library, orvik_core, assembled from every subsystem's sources.
# Subsystems call orvik_add_sources() with their files; the program and the tests link orvik_core.
# Circular calls between subsystems (the value model releasing into execution-state pools) resolve
# inside the one library.

set_property(GLOBAL PROPERTY ORVIK_CORE_SOURCES "")
set_property(GLOBAL PROPERTY ORVIK_CORE_LIBS "")

function(orvik_add_sources)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ORVIK_CORE_SOURCES ${abs})
  endforeach()
endfunction()

# Libraries the core must link (dependencies of a subsystem).
function(orvik_link_libraries)
  set_property(GLOBAL APPEND PROPERTY ORVIK_CORE_LIBS ${ARGN})
endfunction()

function(orvik_finish_core)
  get_property(srcs GLOBAL PROPERTY ORVIK_CORE_SOURCES)
  get_property(libs GLOBAL PROPERTY ORVIK_CORE_LIBS)
  add_library(orvik_core STATIC ${srcs})
  target_include_directories(orvik_core PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(orvik_core PUBLIC Threads::Threads ICU::uc ICU::i18n ICU::io ICU::data ${libs})
endfunction()
