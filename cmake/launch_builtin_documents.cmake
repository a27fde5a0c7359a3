# The launch module's built-in JSON documents are assembled into the program
# with .incbin, so the bytes in the repository are the bytes in the binary.
# The assembler is given the documents' folder as its include path, and the
# object is rebuilt whenever one of the documents changes.
if(TARGET tessivar_launch)
  set(TESSIVAR_LAUNCH_BUILTIN_DIR "${PROJECT_SOURCE_DIR}/src/launch/builtin")
  file(GLOB TESSIVAR_LAUNCH_BUILTIN_DOCUMENTS CONFIGURE_DEPENDS "${TESSIVAR_LAUNCH_BUILTIN_DIR}/*.json")
  set(TESSIVAR_LAUNCH_BUILTIN_UNIT "${TESSIVAR_LAUNCH_BUILTIN_DIR}/builtin_documents.S")
  target_sources(tessivar_launch PRIVATE "${TESSIVAR_LAUNCH_BUILTIN_UNIT}")
  set_source_files_properties("${TESSIVAR_LAUNCH_BUILTIN_UNIT}" PROPERTIES
    COMPILE_OPTIONS "-Wa,-I${TESSIVAR_LAUNCH_BUILTIN_DIR}"
    OBJECT_DEPENDS "${TESSIVAR_LAUNCH_BUILTIN_DOCUMENTS}")
endif()
