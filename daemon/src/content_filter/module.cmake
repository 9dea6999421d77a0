# The content filter of kid and supervised accounts: the two phrase tables,
# the text's folded form and the check; pure. ICU's i18n part gives the
# confusable skeletons (uspoof).
if(NOT TARGET ICU::i18n)
  find_package(ICU REQUIRED COMPONENTS uc i18n)
endif()
corvanta_module(content_filter DEPS corvanta_text ICU::uc ICU::i18n)
