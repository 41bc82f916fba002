# Writes OUT, the header holding REVISION: the short commit of the source tree SOURCE (empty
# outside a git checkout, with "-dirty" after it when tracked files were changed). The file is
# replaced only when the revision changed, so that nothing rebuilds without need.
execute_process(COMMAND git -C "${SOURCE}" describe --always --dirty --abbrev=10 --match "-"
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  set(revision "")
endif()
file(WRITE "${OUT}.new" "// Made by cmake/revision.cmake at build time.
#pragma once

namespace quillmere {

// The commit the program was built from (empty when unknown).
inline constexpr const char* REVISION = \"${revision}\";

}  // namespace quillmere
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
