# assets: the front end (desktop/frontend) built into the program. The
# message types are generated from the schemas beside the committed ones (a
# test, not the build, fails when the two differ), `tsc --noEmit` checks the
# application against the committed ones (a screen they no longer fit fails
# the build), `vite build` writes index.html and the hashed files under assets/
# into the build tree, and corvanta_asset_pack compresses each with Brotli
# and writes the sorted table with the scripts' hashes. The packages come
# from `npm ci` in scripts/setup; NODE is the Node.js that desktop/CMakeLists.txt chose.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
get_filename_component(frontend ${CMAKE_CURRENT_LIST_DIR}/../../frontend ABSOLUTE)
set(protocol_dir ${PROJECT_SOURCE_DIR}/core/src/protocol)
if(NOT EXISTS ${frontend}/node_modules/.bin/vite)
  message(FATAL_ERROR
    "the front end's packages are missing in ${frontend}/node_modules: run scripts/setup (npm ci in desktop/frontend)")
endif()
set(dist ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
# the message types are committed (a checkout type-checks with no build);
# the build makes them again beside it, and a test says when the two differ
set(frontend_types ${frontend}/src/generated/protocol.ts)
set(frontend_types_made ${CMAKE_CURRENT_BINARY_DIR}/generated/protocol.ts)
file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS ${frontend}/src/*.ts ${frontend}/src/*.tsx ${frontend}/src/*.js
     ${frontend}/src/*.css)
list(FILTER frontend_sources EXCLUDE REGEX "/src/generated/|\\.test\\.ts$")
file(GLOB protocol_schemas CONFIGURE_DEPENDS ${protocol_dir}/schema/*.schema)
add_custom_command(
  OUTPUT ${frontend_types_made}
  COMMAND Python3::Interpreter ${protocol_dir}/gen/generate.py --typescript ${protocol_dir}/schema ${frontend_types_made}
  DEPENDS ${protocol_dir}/gen/generate.py ${protocol_schemas}
  COMMENT "Generating the front end's message types"
  VERBATIM)
add_custom_target(corvanta_frontend_types ALL DEPENDS ${frontend_types_made})
if(CORVANTA_TESTS)
  add_test(NAME Protocol.TheFrontEndsCommittedMessageTypesAreWhatTheSchemasGive
           COMMAND ${CMAKE_COMMAND} -DMADE=${frontend_types_made} -DCOMMITTED=${frontend_types}
                   -P ${CMAKE_CURRENT_LIST_DIR}/same_types.cmake)
endif()
add_custom_command(
  OUTPUT ${dist}/index.html
  COMMAND ${NODE} node_modules/typescript/bin/tsc --noEmit -p .
  COMMAND ${NODE} node_modules/vite/bin/vite.js build --logLevel warn --emptyOutDir --outDir ${dist}
  WORKING_DIRECTORY ${frontend}
  DEPENDS ${frontend_sources} ${frontend_types} ${frontend}/index.html ${frontend}/package-lock.json
          ${frontend}/tsconfig.json ${frontend}/vite.config.ts
  COMMENT "Checking and building the front end"
  VERBATIM)
add_executable(corvanta_asset_pack ${CMAKE_CURRENT_LIST_DIR}/../../tools/asset_pack.cpp)
target_link_libraries(corvanta_asset_pack PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)
set(asset_table ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_table.cpp)
add_custom_command(
  OUTPUT ${asset_table}
  COMMAND corvanta_asset_pack ${dist} ${asset_table}
  DEPENDS corvanta_asset_pack ${dist}/index.html
  COMMENT "Packing the front end into the asset table"
  VERBATIM)
corvanta_module(assets DEPS corvanta_crypto corvanta_files corvanta_json corvanta_log)
target_sources(${CORVANTA_MODULE_TARGET} PRIVATE ${asset_table})
target_link_libraries(${CORVANTA_MODULE_TARGET} PRIVATE ${BROTLI_LINK_LIBRARIES})
