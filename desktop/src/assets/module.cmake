# assets: the front end (desktop/frontend) built into the program. esbuild
# bundles the ES modules and the CSS; corvanta_asset_pack names the files by
# content hash, compresses each with Brotli and writes the sorted table with
# the scripts' hashes.
find_program(ESBUILD esbuild REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
set(frontend ${CMAKE_CURRENT_LIST_DIR}/../../frontend)
set(dist ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS ${frontend}/src/*)
add_custom_command(
  OUTPUT ${dist}/main.js ${dist}/main.css
  COMMAND ${ESBUILD} ${frontend}/src/main.js --bundle --format=esm --outdir=${dist} --log-level=warning
  DEPENDS ${frontend_sources}
  COMMENT "Bundling the front end"
  VERBATIM)
add_executable(corvanta_asset_pack ${CMAKE_CURRENT_LIST_DIR}/../../tools/asset_pack.cpp)
target_link_libraries(corvanta_asset_pack PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)
set(asset_table ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_table.cpp)
add_custom_command(
  OUTPUT ${asset_table}
  COMMAND corvanta_asset_pack ${frontend}/index.html ${asset_table} ${dist}/main.js ${dist}/main.css
  DEPENDS corvanta_asset_pack ${frontend}/index.html ${dist}/main.js ${dist}/main.css
  COMMENT "Packing the front end into the asset table"
  VERBATIM)
corvanta_module(assets DEPS corvanta_crypto corvanta_log)
target_sources(${CORVANTA_MODULE_TARGET} PRIVATE ${asset_table})
target_link_libraries(${CORVANTA_MODULE_TARGET} PRIVATE ${BROTLI_LINK_LIBRARIES})
