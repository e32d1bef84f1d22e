# Shipped modules without their debug sections: a PE loader maps every
# section of the image, so DWARF left in a DLL or program costs its process
# private memory (about 1.3 MiB for the agent host with tvxmhost.dll and
# zqhstutl.dll under Wine). tvx_split_debug(target) keeps the debug
# information beside the module in <file>.debug (symbols and DWARF, as
# distributions do) and strips the module, which then names that file in its
# .gnu_debuglink section; gdb and addr2line find it there, so a crash report
# (module+offset) still resolves to a source line. Off with
# -DTVX_SPLIT_DEBUG=OFF.
option(TVX_SPLIT_DEBUG "Strip the shipped modules and keep their debug information in .debug files beside them" ON)
if(TVX_SPLIT_DEBUG)
  find_program(TVX_OBJCOPY NAMES ${TVX_MINGW_PREFIX}-objcopy REQUIRED)
endif()

# Splits the debug information of target off into $<TARGET_FILE>.debug after
# every link, and strips the module.
function(tvx_split_debug target)
  if(NOT TVX_SPLIT_DEBUG)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TVX_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${TVX_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
      $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
