# gateway_requests: the Live AI and image requests over the core's gateway client, and
# the start-up values that sit beside it (webhooks component, administrator
# e-mails, webhook secret).
if(NOT TARGET ICU::uc)
  find_package(ICU REQUIRED COMPONENTS uc)
endif()
corvanta_module(gateway_requests DEPS corvanta_gateway corvanta_protocol corvanta_http corvanta_log corvanta_text ICU::uc
  TEST_DEPS corvanta_testkit_daemon)
