# text: UTF-8 checks and repair, Unicode white-space trimming, Unicode case
# mapping, quoted forms for messages, whole-file UTF-8 reads and RFC 3339 times.
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(text DEPS corvanta_files date::date ICU::uc)
