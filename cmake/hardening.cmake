# The Windows programs' hardening, in every Windows build, so that the
# Windows suite tests the code that the release ships. The linker sets ASLR,
# DEP and high-entropy VA by default; the stack protector and the fortified
# calls (_FORTIFY_SOURCE, which acts only when optimising) come from GCC's
# libssp, which the link options add and -static links in. The Linux
# package's hardening is Debian's, given by tools/release.
if(MINGW)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>")
  add_compile_definitions("$<$<COMPILE_LANGUAGE:C,CXX>:_FORTIFY_SOURCE=2>")
  add_link_options(-fstack-protector-strong)
endif()
