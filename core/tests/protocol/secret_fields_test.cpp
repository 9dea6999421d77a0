// Fields the schema marks secret: a reading error names the kind of value
// found there, never the value, whatever type the client sent, also when
// the value stands in the record's place; other fields are quoted as ever.

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

// Holds one reading case: envelope type, message kind, body and the complete error text expected
// for it. The single test below runs its table through the shared outcome helper and compares the
// whole text. That makes the comparison catch a leaked value, since any extra text in the message
// breaks equality.
struct Case {
  const char* type;
  const char* kind;
  std::string data;
  std::string error;
};

// The same digits, 8421, stand in nearly all bodies, so a quoted value is easy to spot in a
// failing message. The first rows go through the JSON types for one field, and the later ones
// repeat the integer case for other messages that carry a secret.
TEST(SecretFields, ReadingErrorsNeverQuoteTheValue) {
  // Where the secret sits does not matter: in DeployProject it lies one level down, once under its
  // name and once as the second value of an array, and both give the same text. A bare string in
  // place of the record is withheld too, as the sender may have put the secret there. The closing
  // rows are the counterpart: `key` and `platform` are quoted as `8421` although their records
  // also hold a secret, so hiding goes by field. GetTask shows the usual quoting of a misplaced
  // string.
  const Case cases[] = {
      {"Request", "SetGatewayToken", R"({"token":8421})", "invalid type: integer, expected a string"},
      {"Request", "SetGatewayToken", R"({"token":-8421})", "invalid type: integer, expected a string"},
      {"Request", "SetGatewayToken", R"({"token":84.21})", "invalid type: floating point, expected a string"},
      {"Request", "SetGatewayToken", R"({"token":true})", "invalid type: boolean, expected a string"},
      {"Request", "SetGatewayToken", R"({"token":null})", "invalid type: unit value, expected a string"},
      {"Request", "SetGatewayToken", R"({"token":["8421"]})", "invalid type: sequence, expected a string"},
      {"Request", "SetGatewayToken", R"("8421")",
       "invalid type: string, expected struct variant WsRequest::SetGatewayToken"},
      {"Request", "Authenticate", R"({"token":8421})", "invalid type: integer, expected a string"},
      {"Request", "StoreBotSecret", R"({"project_id":"p","key":"k","value":8421})",
       "invalid type: integer, expected a string"},
      {"Request", "RotateBotSecret", R"({"project_id":"p","key":"k","new_value":8421})",
       "invalid type: integer, expected a string"},
      {"Request", "EnableSync", R"({"passphrase":8421})", "invalid type: integer, expected a string"},
      {"Request", "ValidateDeployToken", R"({"platform":"x","token":8421})", "invalid type: integer, expected a string"},
      {"Request", "DeployProject", R"({"platform":"x","config":{"project_path":"p","token":8421,"project_name":"n"}})",
       "invalid type: integer, expected a string"},
      {"Request", "DeployProject", R"({"platform":"x","config":["p",8421,"n"]})",
       "invalid type: integer, expected a string"},
      {"Request", "VaultSet", R"({"scope":null,"name":"n","value":8421,"metadata":null})",
       "invalid type: integer, expected a string"},
      {"Request", "ConfigureSearchProvider", R"({"provider":"p","api_key":8421,"enabled":true})",
       "invalid type: integer, expected a string"},
      {"Request", "RegisterNode", R"({"name":"n","address":"a","token":8421})",
       "invalid type: integer, expected a string"},
      {"Request", "CloudBotStop", R"({"bot_id":"b","clerk_jwt":8421})", "invalid type: integer, expected a string"},
      {"Request", "SetAccountProfile", R"("8421")",
       "invalid type: string, expected struct variant WsRequest::SetAccountProfile"},
      {"Response", "VaultSecretValue", R"({"name":"n","value":8421})", "invalid type: integer, expected a string"},
      {"Response", "LiveTokenResult", R"({"session_id":"s","token":8421,"expires_at":"e","model":"m"})",
       "invalid type: integer, expected a string"},
      // the other fields of the same records are quoted
      {"Request", "StoreBotSecret", R"({"project_id":"p","key":8421,"value":"v"})",
       "invalid type: integer `8421`, expected a string"},
      {"Request", "ValidateDeployToken", R"({"platform":8421,"token":"t"})",
       "invalid type: integer `8421`, expected a string"},
      {"Request", "GetTask", R"("8421")", "invalid type: string \"8421\", expected struct variant WsRequest::GetTask"},
  };
  for (const Case& c : cases) {
    // Rows share many error texts, so the trace adds kind and body to tell which one failed.
    SCOPED_TRACE(std::string(c.kind) + " " + c.data);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(test::outcome(c.type, c.kind, c.data), c.error);
  }
}

}  // namespace
}  // namespace corvanta::protocol
