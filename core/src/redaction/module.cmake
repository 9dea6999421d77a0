# redaction: masks tokens, keys, bearer credentials, repository paths and
# diff hunk bodies in free text (crash reports) before it leaves the machine.
# RE2's library alone: its pkg-config flags carry -pthread, which defines
# _REENTRANT and so would refuse the shared precompiled header.
corvanta_module(redaction)
target_link_libraries(${CORVANTA_MODULE_TARGET} PUBLIC ${RE2_LINK_LIBRARIES})
