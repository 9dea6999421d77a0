// The prompt library, plugin, chat folder and cowork messages: what reads
// (with the reader's first error), and what is written back.

#include "message_frames.h"

namespace corvanta::protocol::test {
namespace {

// Records filled so that one field at a time can be spoiled.
const std::string kTemplate8 = R"(["p","n","c",["x"],null,0,"t","u"])";
// The text of `fields` goes in after `installed_at`, so it must be empty or start with a comma.
// The required `config` is left out of the base, which makes the empty call a test of its own:
// plugin_with("") fails with missing field `config`. A field that the base already holds, such as
// `hooks`, would become a duplicate when added, so it has to be taken out with dropped() first.
std::string plugin_with(const std::string& fields) {
  return R"({"plugin":{"id":"p","name":"n","version":"v","description":"d","author":"a","capabilities":[],)"
         R"("enabled":true,"builtin":false,"config_schema":[],"commands":[],"hooks":[],"installed_at":"t")" +
         fields + "}}";
}
// `s` without its first `part`.
std::string dropped(std::string s, const std::string& part) {
  // The search is for the exact text, and the first match is the one in the base, because added
  // fields come last. The callers include the trailing comma in `part`, so what is left is still
  // valid JSON: `"commands":[],"hooks":[],"installed_at"` without `"hooks":[],` becomes
  // `"commands":[],"installed_at"`.
  const auto at = s.find(part);
  // Text that is not found leaves `s` as it was. If the base is respelled without its callers, the
  // old field stays in, and their rows then fail with a duplicate field instead of the text they
  // expect.
  if (at != std::string::npos) s.erase(at, part.size());
  return s;
}
// The element is pasted in unquoted, so it can be an object or an array, the two forms in which a
// nested record may come.
std::string outputs_with(const std::string& element) { return R"({"session_id":"s","outputs":[)" + element + "]}"; }

// Faults in the members that are present come up in input order, before absent members are looked
// for. So a repeated `id` is reported although `name` is missing too, and "enabled":"yes" wins
// over the members missing after it. Absent members are then reported in declaration order:
// CreatePrompt asks for `name`, then `content`, then `variables`.
TEST(PromptsMessages, ReadingStopsAtTheFirstFault) {
  // A nested record may be an array, but then it needs a value in each position, optional ones
  // included. A hook ["e","a",null] reads, while ["e","a"] has length 2 of 3 and fails. Too short
  // and too long give different texts: a template of 7 values names the struct and its 8 elements,
  // one of 9 speaks of the sequence. The data of the message itself gets no such form, so
  // ["n","c",[]] is refused for CreatePrompt. `config` takes null as a value but must be there.
  const ReadingCase cases[] = {
      // prompts
      {"Request", "ListPrompts", "{}", "read"},
      {"Request", "ListPrompts", R"({"project_id":null})", "read"},
      {"Request", "ListPrompts", R"({"project_id":5})", "invalid type: integer `5`, expected a string"},
      {"Request", "CreatePrompt", R"({"name":"n","content":"c"})", "missing field `variables`"},
      {"Request", "CreatePrompt", R"({"name":"n"})", "missing field `content`"},
      {"Request", "CreatePrompt", "{}", "missing field `name`"},
      {"Request", "CreatePrompt", R"({"name":"n","content":"c","variables":[]})", "read"},
      {"Request", "CreatePrompt", R"(["n","c",[]])",
       "invalid type: sequence, expected struct variant WsRequest::CreatePrompt"},
      {"Request", "UpdatePrompt", R"({"prompt_id":"p"})", "read"},
      {"Request", "UpdatePrompt", R"({"prompt_id":"p","name":null,"name":"x"})", "duplicate field `name`"},
      {"Request", "UpdatePrompt", R"({"prompt_id":"p","variables":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"Request", "DeletePrompt", R"({"Prompt_Id":"p"})", "missing field `prompt_id`"},
      {"Response", "PromptList", "{\"prompts\":[" + kTemplate8 + "]}", "read"},
      {"Response", "PromptList", R"({"prompts":[["p","n","c",[],null,0,"t"]]})",
       "invalid length 7, expected struct PromptTemplate with 8 elements"},
      {"Response", "PromptList", R"({"prompts":[["p","n","c",[],null,0,"t","u",9]]})",
       "invalid length 9, expected 8 elements in sequence"},
      {"Response", "PromptList",
       R"({"prompts":[{"id":"p","name":"n","content":"c","variables":[],"created_at":"t","updated_at":"u"}]})",
       "missing field `usage_count`"},
      {"Response", "PromptList", R"({"prompts":[["p","n","c",[],null,-1,"t","u"]]})",
       "invalid value: integer `-1`, expected u32"},
      {"Response", "PromptList", R"({"prompts":[["p","n","c",[],null,4294967296,"t","u"]]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Response", "PromptList", R"({"prompts":[["p","n","c",[],null,1.5,"t","u"]]})",
       "invalid type: floating point `1.5`, expected u32"},
      {"Response", "PromptList", R"({"prompts":[5]})", "invalid type: integer `5`, expected struct PromptTemplate"},
      // plugins
      {"Response", "PluginDetail", plugin_with(R"(,"config":{})"), "read"},
      {"Response", "PluginDetail", plugin_with(""), "missing field `config`"},
      {"Response", "PluginDetail", plugin_with(R"(,"config":null,"error":null)"), "read"},
      {"Response", "PluginDetail", R"({"plugin":{}})", "missing field `id`"},
      {"Response", "PluginDetail", R"({"plugin":{"id":"p","version":"v"}})", "missing field `name`"},
      {"Response", "PluginDetail", R"({"plugin":{"id":"p","id":"p"}})", "duplicate field `id`"},
      {"Response", "PluginDetail", R"({"plugin":{"ID":"p"}})", "missing field `id`"},
      {"Response", "PluginDetail", R"({"plugin":{"id":"p","name":"n","version":null}})",
       "invalid type: unit value, expected a string"},
      {"Response", "PluginDetail",
       R"({"plugin":{"id":"p","name":"n","version":"v","description":"d","author":"a","capabilities":[],"enabled":"yes"}})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"Response", "PluginDetail",
       dropped(plugin_with(R"(,"config":{},"config_schema":[{}])"), R"("config_schema":[],)"), "missing field `name`"},
      {"Response", "PluginDetail",
       dropped(plugin_with(R"(,"config":{},"config_schema":[{"name":"n","label":"l","type":"t"}])"),
               R"("config_schema":[],)"),
       "missing field `required`"},
      {"Response", "PluginDetail", dropped(plugin_with(R"(,"config":{},"hooks":[{}])"), R"("hooks":[],)"),
       "missing field `event`"},
      {"Response", "PluginDetail", dropped(plugin_with(R"(,"config":{},"hooks":[["e","a",null]])"), R"("hooks":[],)"),
       "read"},
      {"Response", "PluginDetail", dropped(plugin_with(R"(,"config":{},"hooks":[["e","a"]])"), R"("hooks":[],)"),
       "invalid length 2, expected struct PluginHook with 3 elements"},
      {"Response", "PluginDetail", dropped(plugin_with(R"(,"config":{},"hooks":[["e","a",null,1]])"), R"("hooks":[],)"),
       "invalid length 4, expected 3 elements in sequence"},
      {"Response", "PluginDetail",
       dropped(plugin_with(R"(,"config":{},"commands":[{"name":"c","description":"d","template":null}])"),
               R"("commands":[],)"),
       "read"},
      {"Request", "TogglePlugin", R"({"plugin_id":"p","enabled":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"Request", "TogglePlugin", R"({"plugin_id":"p"})", "missing field `enabled`"},
      {"Request", "InvokePluginCommand", R"({"plugin_id":"p","command":"c"})", "missing field `context`"},
      {"Request", "InvokePluginCommand", R"({"plugin_id":"p","command":"c","context":{"k":1}})",
       "invalid type: integer `1`, expected a string"},
      {"Request", "InvokePluginCommand", R"({"plugin_id":"p","command":"c","context":[]})",
       "invalid type: sequence, expected a map"},
      {"Request", "InvokePluginCommand", R"({"plugin_id":"p"})", "missing field `command`"},
      {"Request", "UpdatePluginConfig", R"({"plugin_id":"p","config":null})", "read"},
      {"Request", "UpdatePluginConfig", R"({"plugin_id":"p"})", "missing field `config`"},
      {"Request", "InstallPlugin", R"(["s","t"])",
       "invalid type: sequence, expected struct variant WsRequest::InstallPlugin"},
      {"Request", "GetPlugin", R"({"plugin_id":"p","other":[1]})", "read"},
      {"Request", "GetPlugin", R"({"plugin_id":"p","plugin_id":"q"})", "duplicate field `plugin_id`"},
      {"Request", "GetPlugin", R"({"Plugin_id":"p"})", "missing field `plugin_id`"},
      // chat folders
      {"Request", "CreateChatFolder", R"({"project_id":"p","name":""})", "read"},
      {"Request", "MoveSessionToFolder", R"({"session_id":"s","folder_id":null})", "read"},
      {"Request", "MoveChatFolder", R"({"parent_id":"x"})", "missing field `folder_id`"},
      {"Response", "ChatFolderList",
       R"({"folders":[{"id":"f","project_id":"p","name":"n","session_count":-1,"created_at":"t"}]})",
       "invalid value: integer `-1`, expected u32"},
      {"Response", "ChatFolderList", R"({"folders":[["f","p","n",null,0,"t"]]})", "read"},
      // cowork
      {"Request", "StartCowork", R"({"project_id":"p","mode":"m"})", "missing field `prompt`"},
      {"Request", "SaveCoworkOutput", R"({"session_id":"s","output_id":"o","accepted":null})",
       "invalid type: unit value, expected a boolean"},
      {"Response", "CoworkOutputs",
       outputs_with(R"({"id":"o","session_id":"s","peer_model":"","content":"","created_at":"t"})"),
       "missing field `role`"},
      {"Response", "CoworkOutputs",
       outputs_with(R"({"id":"o","session_id":"s","peer_model":"","content":"","role":"peer","created_at":"t"})"),
       "read"},
      {"Response", "CoworkOutputs", outputs_with(R"(["o","s","m","c","peer",true])"),
       "invalid length 6, expected struct CoworkOutput with 7 elements"},
      {"Response", "CoworkOutputs", outputs_with(R"(["o","s","m","c","peer",null,"t"])"), "read"},
      {"Response", "CoworkOutputs", outputs_with(R"(["o","s","m","c","peer",null,"t",1])"),
       "invalid length 8, expected 7 elements in sequence"},
  };
  // The kind and the data are traced for a failing row, which matters here because many rows share
  // one kind, such as PluginDetail.
  expect_reading(cases);
}

// These rows cover nested records, where the array form and the object form must both come out as
// an object with its keys in declaration order.
TEST(PromptsMessages, WrittenBackInDeclarationOrder) {
  // A local row type with the same members as the shared writing case.
  struct Case {
    const char* type;
    const char* kind;
    // A std::string and not a pointer, because some rows are put together by the helpers at run
    // time and a pointer into such a temporary would dangle.
    std::string data;
    std::string written;
  };
  // In the plugin row `config` comes last in the input but is written before `commands`, and
  // `installed_at` moves behind `error`. The second schema entry is an array of seven values in
  // the order name, label, type, required, default_value, options, description, so of its two
  // false values the first is `required` and the second the default. The keys that the first entry
  // leaves out are written as null. In the cowork row, `content` is decoded to a quote and a line
  // break and then escaped again.
  const Case cases[] = {
      {"Request", "ListPrompts", "{}", R"({"project_id":null})"},
      {"Request", "CreatePrompt", R"({"variables":[],"content":"c","name":"n"})",
       R"({"name":"n","content":"c","variables":[],"category":null})"},
      {"Response", "PromptList", "{\"prompts\":[" + kTemplate8 + "]}",
       R"({"prompts":[{"id":"p","name":"n","content":"c","variables":["x"],"category":null,"usage_count":0,"created_at":"t","updated_at":"u"}]})"},
      {"Response", "PromptList", R"({"prompts":[]})", R"({"prompts":[]})"},
      // free JSON sorted by key, the last of a repeated key kept; a null
      // default is no default, a false one is kept, a null config is kept
      {"Request", "UpdatePluginConfig", R"({"plugin_id":"p","config":{"b":1,"a":{"z":1,"y":2},"b":3}})",
       R"({"plugin_id":"p","config":{"a":{"y":2,"z":1},"b":3}})"},
      {"Response", "PluginDetail",
       dropped(
           plugin_with(
               R"(,"config":null,"config_schema":[{"name":"n","label":"l","type":"t","required":true,"default_value":null},["m","l","t",false,false,["a"],"d"]])"),
           R"("config_schema":[],)"),
       R"({"plugin":{"id":"p","name":"n","version":"v","description":"d","author":"a","capabilities":[],"enabled":true,"builtin":false,)"
       R"("config_schema":[{"name":"n","label":"l","type":"t","required":true,"default_value":null,"options":null,"description":null},)"
       R"({"name":"m","label":"l","type":"t","required":false,"default_value":false,"options":["a"],"description":"d"}],)"
       R"("config":null,"commands":[],"hooks":[],"error":null,"installed_at":"t"}})"},
      {"Request", "InvokePluginCommand", R"({"plugin_id":"p","command":"c","context":{"k":"1","k":"2"}})",
       R"({"plugin_id":"p","command":"c","context":{"k":"2"}})"},
      {"Response", "SessionMoved", R"({"session_id":"s"})", R"({"session_id":"s","folder_id":null})"},
      // an output without `accepted` is undecided; an extra key is dropped
      {"Response", "CoworkOutputs",
       outputs_with(
           R"({"extra":1,"id":"o","session_id":"s","peer_model":"","content":"q\"\n","role":"peer","created_at":"t"})"),
       R"({"session_id":"s","outputs":[{"id":"o","session_id":"s","peer_model":"","content":"q\"\n","role":"peer","accepted":null,"created_at":"t"}]})"},
  };
  // The loop goes on after a mismatch, so one run shows all rows that differ.
  for (const Case& c : cases) {
    // The trace lasts until the end of this pass of the loop and is attached to failures inside
    // round_trip as well, which do not know the row themselves.
    SCOPED_TRACE(std::string(c.kind) + " " + c.data);
    // An input that does not read gives an empty string, and since no row expects that, the row
    // fails twice: in the helper and here.
    EXPECT_EQ(round_trip(c.type, c.kind, c.data), c.written);
  }
}

}  // namespace
}  // namespace corvanta::protocol::test
