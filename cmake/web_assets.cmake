# The web export in web/ is packed into the program at build time: the host
# tool tessivar-asset-packer compresses every file, computes the script
# hashes and the perfect-hash tables, and writes a blob that an assembler
# unit embeds with .incbin, plus a small generated index. The assembler
# object is rebuilt whenever the blob changes.
if(TARGET tessivar_context)
  add_executable(tessivar-asset-packer
    "${PROJECT_SOURCE_DIR}/tools/asset_packer.cpp"
    "${PROJECT_SOURCE_DIR}/src/context/perfect_hash.cpp"
    "${PROJECT_SOURCE_DIR}/src/context/script_hashes.cpp")
  target_include_directories(tessivar-asset-packer PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tessivar-asset-packer PRIVATE tessivar_core)

  set(TESSIVAR_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
  set(TESSIVAR_WEB_OUT "${PROJECT_BINARY_DIR}/generated/web_assets")
  file(GLOB_RECURSE TESSIVAR_WEB_FILES CONFIGURE_DEPENDS "${TESSIVAR_WEB_DIR}/*")
  add_custom_command(
    OUTPUT "${TESSIVAR_WEB_OUT}/web_assets.bin" "${TESSIVAR_WEB_OUT}/web_assets_blob.S"
           "${TESSIVAR_WEB_OUT}/web_assets_index.cpp"
    COMMAND tessivar-asset-packer "${TESSIVAR_WEB_DIR}" "${TESSIVAR_WEB_OUT}"
    DEPENDS tessivar-asset-packer ${TESSIVAR_WEB_FILES}
    COMMENT "Packing the web export"
    VERBATIM)
  set_source_files_properties("${TESSIVAR_WEB_OUT}/web_assets_blob.S" PROPERTIES
    OBJECT_DEPENDS "${TESSIVAR_WEB_OUT}/web_assets.bin")
  target_sources(tessivar_context PRIVATE
    "${TESSIVAR_WEB_OUT}/web_assets_index.cpp" "${TESSIVAR_WEB_OUT}/web_assets_blob.S")
endif()
