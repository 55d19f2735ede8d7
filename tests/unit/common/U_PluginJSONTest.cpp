// Plugin commands as written, plugin results as read, and the decoder of command texts.
#include "ExceptionText.h"
#include "JsonMutations.h"
#include "U_PluginJSON.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dravik {
namespace {

using Lines = std::vector<std::string>;

using dravik::testing::ErrorOf;

// The three-argument constructor leaves the ID empty, and a parameter line with no '=' is written
// as a one-member object whose value is empty.
TEST(TPluginCommand, WritesTheVersionQueryExactly) {
  TPluginCommand command("RURazur", "GetProperty", {"Version"});

  EXPECT_EQ(command.AsJSONString(),
            R"({ "ID" : "", "Plugin" : "RURazur", "Method" : "GetProperty", )"
            R"("Params" : [{ "Version" : "" }] })");
}

// Shows how each parameter line is split. The first '=' separates name from value, so "a=b=c"
// gives "a" with value "b=c". A line that opens with '=' is written with the rest as its name and
// an empty value. Repeated names stay as separate objects, in order.
TEST(TPluginCommand, SplitsEachParameterLineAtItsFirstEquals) {
  const struct {
    Lines params;
    const char* written;
  } cases[] = {
      {{}, "[]"},
      {{"Flags=2"}, R"([{ "Flags" : "2" }])"},
      {{"a=b=c"}, R"([{ "a" : "b=c" }])"},
      {{"Version"}, R"([{ "Version" : "" }])"},
      {{"=x"}, R"([{ "x" : "" }])"},
      {{"=a=b"}, R"([{ "a=b" : "" }])"},
      {{""}, R"([{ "" : "" }])"},
      {{"k="}, R"([{ "k" : "" }])"},
      {{"n=1", "n=2"}, R"([{ "n" : "1" }, { "n" : "2" }])"},
      {{"q=\"\\\r\n/"}, R"([{ "q" : "\"\\\r\n/" }])"},
      {{"c=\x01\x1f\xc3\xa9\x7f"}, "[{ \"c\" : \"\\u0001\\u001F\xc3\xa9\x7f\" }]"},
  };
  for (const auto& c : cases) {
    // The fourth constructor argument is the ID, which is why every expected text starts with "ID"
    // : "7".
    TPluginCommand command("P", "M", c.params, "7");

    EXPECT_EQ(command.AsJSONString(),
              std::string(R"({ "ID" : "7", "Plugin" : "P", "Method" : "M", "Params" : )") +
                  c.written + " }")
        << c.written;
  }
}

TEST(TPluginCommand, WritesLinesAddedAfterConstruction) {
  TPluginCommand command;
  // Method is a plain member here, and Params() gives the list that AsJSONString later writes, so
  // lines added after construction still appear.
  command.Method = "ClearCash";
  command.Params().Add("a=1");

  EXPECT_EQ(command.AsJSONString(),
            R"({ "ID" : "", "Plugin" : "", "Method" : "ClearCash", "Params" : [{ "a" : "1" }] })");
}

// Only the four exact-case names are read; any other member, including a lower-case "result", is
// skipped. A number is kept as its own text, even -0 or one too large for 64 bits. A null, array
// or object in a read member raises EJSONConvertError.
TEST(TPluginResult, ReadsTextMembersAndIgnoresTheRest) {
  const struct {
    const char* reply;
    Lines expected;  // ID, Plugin, Method, Result; or the error alone
  } cases[] = {
      {R"({"ID": "5", "Plugin": "P", "Method": "M", "Result": "r"})", {"5", "P", "M", "r"}},
      {R"({"Result": "only"})", {"", "", "", "only"}},
      {R"({"ID": 12, "Result": 1.5})", {"12", "", "", "1.5"}},
      {R"({"ID": -0, "Result": 100000000000000000000})", {"-0", "", "", "100000000000000000000"}},
      {R"({"Result": "r", "Params": [{"x": "y"}], "Extra": {"a": null}, "result": "no"})",
       {"", "", "", "r"}},
      {R"({"ID": null, "Result": "r"})",
       {"EJSONConvertError: Cannot convert data from Null value"}},
      {R"({"Result": []})", {"EJSONConvertError: Cannot convert data from Array value"}},
      {R"({"Result": {}})", {"EJSONConvertError: Cannot convert data from Object value"}},
      {R"({"Method": [1]})", {"EJSONConvertError: Cannot convert data from Array value"}},
      {"[]", {R"(EJSONRTTI:  : JSON array cannot be streamed to object of class "TPluginResult")"}},
      {"", {"EJSONParserError: Unexpected EOF encountered."}},
  };
  for (const auto& c : cases) {
    TPluginResult result;

    // ErrorOf returns the thrown error as "class: message", or an empty string when nothing is
    // thrown.
    const std::string error = ErrorOf([&] { result.LoadFromJSON(c.reply); });

    // On a failure only the error line is compared, so members that were partly loaded before the
    // throw are not checked.
    const Lines actual = error.empty()
                             ? Lines{result.ID, result.Plugin, result.Method, result.Result}
                             : Lines{error};
    EXPECT_EQ(actual, c.expected) << c.reply;
  }
}

// The decoded command as lines: ID, Plugin, Method, then "name=value" per parameter.
Lines Decoded(std::string_view text, TPluginCommandCheck check) {
  const TDecodedPluginCommand command = DecodePluginCommand(text, check);
  Lines lines = {command.ID, command.Plugin, command.Method};
  // Parameters keep their order and their duplicates, and an empty name gives a line such as
  // "=x=y".
  for (const auto& param : command.Params) lines.push_back(param.name + "=" + param.value);
  return lines;
}

// Both modes stop at the end of the first JSON value. Lenient ignores whatever follows it, while
// Strict accepts only whitespace there. In both modes a duplicate member or a wrongly typed member
// is refused.
TEST(DecodePluginCommand, ReadsCommandsAndRefusesOtherShapes) {
  constexpr auto kLenient = TPluginCommandCheck::Lenient;
  constexpr auto kStrict = TPluginCommandCheck::Strict;
  using namespace std::string_literals;
  // This text is 77 characters long, so a NUL appended to it is the 78th character, which is the
  // position the error reports below.
  const std::string version =
      R"({"ID":"","Plugin":"RURazur","Method":"GetProperty","Params":[{"Version":""}]})";
  const struct {
    std::string text;
    TPluginCommandCheck check;
    Lines expected;  // as Decoded gives it, or the error alone
  } cases[] = {
      {R"({"ID": "3", "Plugin": "P", "Method": "M", "Params": [{"a": "1"}, {"b": ""}]})",
       kStrict,
       {"3", "P", "M", "a=1", "b="}},
      {R"({"Method": "M"})", kStrict, {"", "", "M"}},
      {R"({"Method": "M", "Params": []})", kStrict, {"", "", "M"}},
      {R"({"Params": [{"n": "1"}, {"n": "2"}, {"": "x=y"}]})",
       kStrict,
       {"", "", "", "n=1", "n=2", "=x=y"}},
      {R"({"Method": "M", "Result": 1, "method": [], "Other": {}})", kStrict, {"", "", "M"}},
      {"{\"Method\": \"M\"}  \r\n\t", kStrict, {"", "", "M"}},
      {R"({"Method": "M"} {"Method": "X"})", kLenient, {"", "", "M"}},
      {R"({"Method": "M"} {"Method": "X"})",
       kStrict,
       {"EJSONParserError: Text after the JSON value at position 17"}},
      {R"({"Method": "M"}x)",
       kStrict,
       {"EJSONParserError: Text after the JSON value at position 16"}},
      // A NUL byte does not end the text.
      {version + "\0"s + R"({"Plugin":"x"})",
       kStrict,
       {"EJSONParserError: Text after the JSON value at position 78"}},
      {version + "\0"s, kStrict, {"EJSONParserError: Text after the JSON value at position 78"}},
      {version + "\0"s + R"({"Plugin":"x"})", kLenient, {"", "RURazur", "GetProperty", "Version="}},
      {R"({"ID": "1", "ID": "2"})",
       kLenient,
       {R"(EJSONParserError: Duplicate object member: "ID")"}},
      {R"({"Params": [{"a": "1", "a": "2"}]})",
       kStrict,
       {R"(EJSONParserError: Duplicate object member: "a")"}},
      {R"({"Params": [{"a\r\n[1]\u001b": "1", "a\r\n[1]\u001b": "2"}]})",
       kStrict,
       {R"(EJSONParserError: Duplicate object member: "a\u000D\u000A[1]\u001B")"}},
      {R"({"Method": "M")", kStrict, {"EJSONParserError: Unexpected EOF encountered."}},
      {"[]",
       kStrict,
       {R"(EPluginCommandError: A plugin command must be a JSON object, not "jtArray")"}},
      {R"("x")",
       kLenient,
       {R"(EPluginCommandError: A plugin command must be a JSON object, not "jtString")"}},
      {R"({"ID": 5})",
       kStrict,
       {R"(EPluginCommandError: Member "ID" of a plugin command must be a string, not "jtNumber")"}},
      {R"({"Plugin": null})",
       kStrict,
       {R"(EPluginCommandError: Member "Plugin" of a plugin command must be a string, not "jtNull")"}},
      {R"({"Method": ["M"]})",
       kStrict,
       {R"(EPluginCommandError: Member "Method" of a plugin command must be a string, not "jtArray")"}},
      {R"({"Params": {"a": "1"}})",
       kStrict,
       {R"(EPluginCommandError: Member "Params" of a plugin command must be an array, not "jtObject")"}},
      {R"({"Params": null})",
       kStrict,
       {R"(EPluginCommandError: Member "Params" of a plugin command must be an array, not "jtNull")"}},
      {R"({"Params": ["a=1"]})",
       kStrict,
       {"EPluginCommandError: Parameter 0 of a plugin command must be an object of exactly one "
        "member"}},
      {R"({"Params": [{"a": "1"}, {}]})",
       kStrict,
       {"EPluginCommandError: Parameter 1 of a plugin command must be an object of exactly one "
        "member"}},
      {R"({"Params": [{"a": "1", "b": "2"}]})",
       kStrict,
       {"EPluginCommandError: Parameter 0 of a plugin command must be an object of exactly one "
        "member"}},
      {R"({"Params": [{"a": "1"}, {"b": 2}]})",
       kStrict,
       {R"(EPluginCommandError: Parameter 1 of a plugin command must have a string value, not "jtNumber")"}},
      {R"({"Params": [{"a": null}]})",
       kStrict,
       {R"(EPluginCommandError: Parameter 0 of a plugin command must have a string value, not "jtNull")"}},
  };
  // Each case either decodes to the expected lines or fails with exactly the expected error text,
  // never both.
  for (const auto& c : cases) {
    Lines actual;

    const std::string error = ErrorOf([&] { actual = Decoded(c.text, c.check); });

    EXPECT_EQ(error.empty() ? actual : Lines{error}, c.expected) << c.text;
  }
}

// A written command decodes back to the same values in Strict mode: a value holding '=', quotes
// and UTF-8 comes back intact, and a bare line comes back with an empty value.
TEST(DecodePluginCommand, ReadsWrittenCommandsBackUnchanged) {
  TPluginCommand command("RIDazodoRodudaRodozuze", "SetCryptoParamValue",
                         {"ParamName=Key gen - Common name", "Value=a=b \"\xd0\x9a\"", "Bare"},
                         "12");

  const TDecodedPluginCommand decoded =
      DecodePluginCommand(command.AsJSONString(), TPluginCommandCheck::Strict);

  EXPECT_EQ(decoded.ID, "12");
  EXPECT_EQ(decoded.Plugin, "RIDazodoRodudaRodozuze");
  EXPECT_EQ(decoded.Method, "SetCryptoParamValue");
  EXPECT_EQ(
      decoded.Params,
      (std::vector<TPluginCommandParam>{
          {"ParamName", "Key gen - Common name"}, {"Value", "a=b \"\xd0\x9a\""}, {"Bare", ""}}));
}

// Param looks names up case-sensitively and returns the value of the first match, or nullptr when
// no parameter has that name.
TEST(DecodePluginCommand, ParamGivesTheFirstOfARepeatedName) {
  const TDecodedPluginCommand decoded =
      DecodePluginCommand(R"({"Params": [{"n": "1"}, {"m": ""}, {"n": "2"}]})");

  ASSERT_NE(decoded.Param("n"), nullptr);
  EXPECT_EQ(*decoded.Param("n"), "1");
  EXPECT_EQ(*decoded.Param("m"), "");
  EXPECT_EQ(decoded.Param("N"), nullptr);
}

// What the mapping itself reads from a reply: the same four published texts.
class TReplyByTheMapping : public TjsonPersistent {
 public:
  DRAVIK_CLASS_NAME(TPluginResult)
  void Publish(TjsonPropertyVisitor& visitor) override {
    visitor.Text("ID", ID);
    visitor.Text("Plugin", Plugin);
    visitor.Text("Method", Method);
    visitor.Text("Result", Result);
  }
  // These non-empty defaults show which members the text actually set, because an empty string in
  // the text would overwrite them while a missing member leaves them in place.
  std::string ID = "i", Plugin = "p", Method = "m", Result = "r";
};

// The quick readers of commands and replies must never take a text their full readers refuse,
// nor read it differently: the shapes each side writes, and thousands of mutations of them.
TEST(DecodePluginCommand, TheQuickReadersAgreeWithTheFullOnes) {
  using json_internal::FullDecodePluginCommand;
  using json_internal::QuickDecodePluginCommand;
  using json_internal::QuickReadPluginReply;
  // A 2000-byte value makes the seeds long, like the large payloads real commands and replies
  // carry.
  const std::string base64(2000, 'Q');
  // The seeds cover a written command, spacing around the value, every short escape, an empty
  // name, a long Result, multibyte UTF-8, duplicate members and an empty object.
  const std::vector<std::string> seeds = {
      TPluginCommand("ZRT", "ExportCryptoObject",
                     {"DataType=61", "sParamData=" + base64, "Flags=2"}, "7f3a")
          .AsJSONString(),
      R"({ "ID" : "", "Plugin" : "ZRT", "Method" : "GetProperty", "Params" : [] } )",
      R"({"Method":"M","Params":[{"a":"\"\\\/\b\f\n\r\t"},{"":""}],"ID":"x"})",
      R"({ "ID" : "5", "Plugin" : "ZRT", "Method" : "MimeCurrentData", "Result" : ")" + base64 +
          R"(" })",
      "{\"Result\":\"\xd0\x9f\xd1\x80\xd0\xb8 \xf0\x9f\x94\x91\",\"ID\":\"1\"}",
      R"({"ID":"1","ID":"2","Params":[{"a":"1"}],"Params":[]})",
      "{}",
  };
  std::size_t commandsTaken = 0, repliesTaken = 0;
  const auto check = [&](const std::string& text) {
    for (const TPluginCommandCheck mode :
         {TPluginCommandCheck::Lenient, TPluginCommandCheck::Strict}) {
      // The quick reader may decline any text by returning nullopt. Only a text it takes is
      // checked, and then the full reader must accept it and agree on all four parts.
      const std::optional<TDecodedPluginCommand> quick = QuickDecodePluginCommand(text, mode);
      if (!quick) continue;
      ++commandsTaken;
      try {
        const TDecodedPluginCommand full = FullDecodePluginCommand(text, mode);
        EXPECT_EQ(quick->ID, full.ID) << text;
        EXPECT_EQ(quick->Plugin, full.Plugin) << text;
        EXPECT_EQ(quick->Method, full.Method) << text;
        EXPECT_EQ(quick->Params, full.Params) << text;
      } catch (const Exception& e) {
        // The quick reader took a text that the full reader throws on.
        ADD_FAILURE() << "a command the full reader refuses (" << e.Message() << "): " << text;
      }
    }
    // A member the quick reader leaves unset must match the mapping's untouched default, for
    // example "r" when the text has no Result.
    const std::optional<json_internal::TPluginReplyMembers> quick = QuickReadPluginReply(text);
    if (!quick) return;
    ++repliesTaken;
    TReplyByTheMapping full;
    const std::string error = ErrorOf([&] { full.LoadFromJSON(text); });
    // ASSERT returns from the lambda, so member comparisons are skipped once the mapping has
    // refused the text.
    ASSERT_EQ(error, "") << "a reply the mapping refuses: " << text;
    EXPECT_EQ(quick->ID.value_or("i"), full.ID) << text;
    EXPECT_EQ(quick->Plugin.value_or("p"), full.Plugin) << text;
    EXPECT_EQ(quick->Method.value_or("m"), full.Method) << text;
    EXPECT_EQ(quick->Result.value_or("r"), full.Result) << text;
  };
  // check runs on each seed and on the mutations ForEachJsonMutation derives from them, in both
  // command modes and as a reply.
  dravik::testing::ForEachJsonMutation(seeds, 1500, check);
  // What each side writes is the quick readers' to take.
  EXPECT_TRUE(QuickDecodePluginCommand(seeds[0], TPluginCommandCheck::Strict));
  EXPECT_TRUE(QuickReadPluginReply(seeds[3]));
  EXPECT_GT(commandsTaken, 1000U);
  EXPECT_GT(repliesTaken, 500U);
}

}  // namespace
}  // namespace dravik
