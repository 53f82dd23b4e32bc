# zv_embed_assets(<target> SOURCE_DIR <dir> FUNCTION <namespace>::<name> OUTPUT <file.cpp>)
# Packs every file under SOURCE_DIR (zstd-compressed, with script hashes and nonce placeholders) into a
# generated C++ source compiled into <target>; the named function returns its zv::app_context::AssetTable.
# The glob is re-checked at every build, so adding, removing or changing a file packs again.
function(zv_embed_assets target)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;FUNCTION;OUTPUT" "" ${ARGN})
  if(NOT TARGET zv_pack_assets)
    add_executable(zv_pack_assets ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tools/pack_assets.cpp)
    target_link_libraries(zv_pack_assets PRIVATE zv_common OpenSSL::Crypto PkgConfig::ZSTD zv_warnings)
  endif()
  file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND zv_pack_assets ${ARG_SOURCE_DIR} ${ARG_OUTPUT} ${ARG_FUNCTION}
    DEPENDS zv_pack_assets ${asset_files}
    COMMENT "Packing web assets from ${ARG_SOURCE_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${ARG_OUTPUT})
endfunction()
