# Writes OUT, a header defining CIRRUSVOL_BUILD_ID: the source tree's commit
# (git describe, "-dirty" with changes not committed), or "unknown" outside a
# git checkout. The file is rewritten only when the text changes, so that a
# build of the same commit compiles nothing again.
# Usage: cmake -DSOURCE=DIR -DOUT=FILE -P build_id.cmake
execute_process(COMMAND git -C "${SOURCE}" describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR id STREQUAL "")
  set(id "unknown")
endif()
set(text "#pragma once\n#define CIRRUSVOL_BUILD_ID \"${id}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
