# Children of the tests in a cross build whose programs run through an emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-aarch64 -L SYSROOT): the kernel cannot start the
# target's programs itself, so a test that starts the server or a stand-in program of
# tests/tools starts a small host script of the same name that runs it in the emulator. The
# script execs the emulator, so its process id and the signals it gets are the program's.
# The programs themselves are built into test-tools/target/.
set(QM_TEST_TOOLS_OUTPUT ${CMAKE_BINARY_DIR}/test-tools/target)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" QM_EMULATOR_WORDS)

# Writes at `path` a host script that runs `target` in the emulator with the script's arguments.
function(qm_emulated_child target path)
  file(GENERATE OUTPUT ${path}
       CONTENT "#!/bin/sh\nexec \"${QM_EMULATOR_WORDS}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

qm_emulated_child(quillmere-server ${CMAKE_BINARY_DIR}/emulated/quillmere-server)
set(QM_TEST_SERVER_BINARY ${CMAKE_BINARY_DIR}/emulated/quillmere-server)
