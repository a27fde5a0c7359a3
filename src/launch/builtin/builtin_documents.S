/*
 * The launch module's built-in documents, carried into the program byte for
 * byte. The JSON files beside this unit are the source of truth: their exact
 * bytes are parsed at run time and hashed into the OpenCode execution
 * context id, so they are included verbatim instead of being re-encoded.
 * The assembler finds them through the include path that the build passes
 * with -Wa,-I (cmake/launch_builtin_documents.cmake), which also makes this
 * object depend on them.
 */

#define BUILTIN_DOCUMENT(name, file)  \
  .globl name##_begin;                \
  .hidden name##_begin;               \
  .type name##_begin, @object;        \
  .balign 16;                         \
name##_begin:                         \
  .incbin file;                       \
  .globl name##_end;                  \
  .hidden name##_end;                 \
name##_end:                           \
  .byte 0

  .section .rodata.tessivar_launch_builtin, "a", @progbits

BUILTIN_DOCUMENT(tessivar_provider_execution_spec, "provider-execution-spec.v1.json")
BUILTIN_DOCUMENT(tessivar_opencode_permission_floor, "opencode-permission-floor.json")
BUILTIN_DOCUMENT(tessivar_opencode_config_fixture, "opencode-config.fixture.json")

  .section .note.GNU-stack, "", @progbits
