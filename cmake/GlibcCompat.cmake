# The glibc functions newer than 2.28 that the prebuilt addons' C++ runtime and
# unwinder use, defined inside the addon (binding/compat/glibc_compat.c). An
# object library of its own: C, without the C++ warning flags of the addon.
add_library(gw_glibc_compat OBJECT ${CMAKE_SOURCE_DIR}/binding/compat/glibc_compat.c)
target_compile_options(gw_glibc_compat PRIVATE -Wall -Wextra -Wpedantic -Wconversion)
set_target_properties(gw_glibc_compat PROPERTIES C_VISIBILITY_PRESET hidden)
target_sources(jsbind PRIVATE $<TARGET_OBJECTS:gw_glibc_compat>)
