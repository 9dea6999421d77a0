# libcurl's headers only: the library itself is opened on first use
# (libcurl_loader.cpp), not linked
corvanta_module(http DEPS corvanta_runtime Boost::headers ${CMAKE_DL_LIBS})
target_include_directories(${CORVANTA_MODULE_TARGET} PRIVATE ${CURL_INCLUDE_DIRS})
