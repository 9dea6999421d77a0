# text: UTF-8 checks and repair, Unicode white-space trimming, Unicode case
# mapping, quoted forms for messages, whole-file UTF-8 reads, RFC 3339 times,
# file names as texts (those that are not UTF-8 too),
# fixed regular-expression sets (PCRE2) and text escaped for HTML and XML.
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(text DEPS corvanta_files date::date ICU::uc PkgConfig::PCRE2)
