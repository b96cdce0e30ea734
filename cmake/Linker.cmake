# Links with lld where the compiler takes it (scripts/setup.sh installs it): every test program carries
# the core with its debug information, and the default linker took a large part of each build.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ORVIK_HAVE_LLD)
if(ORVIK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
else()
  message(STATUS "lld not found: linking with the default linker")
endif()
