// The JSON object mapping: reading each property kind from each JSON type, the hooks of the
// top-level object, writing, the trace records, and the strict request shape built on it.
#include "KvJSONPersistent.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ExceptionText.h"
#include "KvClock.h"
#include "KvText.h"
#include "U_LogFile.h"

namespace dravik {
namespace {

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// A message of every property kind: a base class, texts, an integer, a string list, a
// collection, a nested object created by the constructor and an empty nested slot.

class TAddress : public TjsonPersistent {
 public:
  // TAddress is the nested object of TKinds; its "old" street and zero zip are the values a load
  // that does not touch the slot must leave as they are.
  DRAVIK_CLASS_NAME(TAddress)
  void Publish(TjsonPropertyVisitor& visitor) override {
    // Each Publish calls its base first, so base members come before the class's own in both
    // reading and writing; TNothing, with no Publish of its own, writes "{}".
    TjsonPersistent::Publish(visitor);
    visitor.Text("street", street);
    visitor.Int32("zip", zip);
  }
  std::string street = "old";
  std::int32_t zip = 0;
};

// Items of the "lines" collection; "[{}]" yields one item with name "" and count 0, because a load
// creates each item fresh rather than reusing the seeded one.
class TLine : public TjsonPersistent {
 public:
  DRAVIK_CLASS_NAME(TLine)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TjsonPersistent::Publish(visitor);
    visitor.Text("name", name);
    visitor.Int32("count", count);
  }
  std::string name;
  std::int32_t count = 0;
};

// Adds only "id", so the tests can see that a base class's members are written ahead of the
// subclass's.
class TKindsBase : public TjsonPersistent {
 public:
  DRAVIK_CLASS_NAME(TKindsBase)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TjsonPersistent::Publish(visitor);
    visitor.Text("id", id);
  }
  std::string id;
};

class TKinds : public TKindsBase {
 public:
  // Seeds one "old" entry in the list and in the collection, so the loading cases can show that a
  // load replaces these containers and does not append: "[]" leaves both empty.
  TKinds() {
    list.Add("old");
    lines.Add().name = "old";
  }
  DRAVIK_CLASS_NAME(TKinds)
  void Publish(TjsonPropertyVisitor& visitor) override {
    // Passing through TKindsBase::Publish is what puts "id" first in kDefaultKinds.
    TKindsBase::Publish(visitor);
    visitor.Text("text", text);
    visitor.Int32("number", number);
    visitor.Strings("list", list);
    visitor.Collection("lines", lines);
    visitor.Object("address", address);
    visitor.Object("note", note);
  }
  std::string text = "old";
  std::int32_t number = 7;
  TjsonStringList list;
  TjsonCollection<TLine> lines;
  // The address exists from construction, so a load can fill it; a load into note, which stays
  // null, creates nothing: an object there still writes back as null.
  std::unique_ptr<TAddress> address = std::make_unique<TAddress>();
  std::unique_ptr<TAddress> note;
};

// The exact text a fresh TKinds writes: members in Publish order, spaces around " : ", empty
// containers as arrays and the empty note slot as null.
constexpr std::string_view kDefaultKinds =
    R"({ "id" : "", "text" : "old", "number" : 7, "list" : ["old"], )"
    R"("lines" : [{ "name" : "old", "count" : 0 }], )"
    R"("address" : { "street" : "old", "zip" : 0 }, "note" : null })";

using dravik::testing::ErrorOf;

// The written value of one member of an object's JSON text.
std::string MemberText(TjsonPersistent& object, std::string_view name) {
  // Writes the whole object, parses the text back and picks one member, so each case compares only
  // the member it loaded.
  const TJsonValue json = ParseJSON(object.AsJSONString());
  const TJsonValue* member = json.Find(name);
  // A member dropped from the output gives "<absent>" rather than an empty string, so a dropped
  // member can't pass for an empty one.
  return member ? member->AsJSONString() : "<absent>";
}

TEST(TjsonPersistentLoad, EachPropertyKindFromEachJsonType) {
  // Read from the table: a text takes any scalar with its digits as written ("1e2" gives "100").
  // An Int32 rounds half to even (2.5 gives 2, 3.5 gives 4, -2.5 gives -2), so 2147483647.5 rounds
  // to 2147483648 and fails the range check while .4 passes; quoted numbers must be integer text
  // within range. A list splits a string on CRLF and takes an object's "Strings" array or else its
  // member names. A collection takes "Items" from an object. An existing object ignores non-object
  // values.
  const struct {
    const char* member;
    const char* json;
    const char* expected;  // the member as written afterwards, or the error
  } cases[] = {
      {"text", R"("s")", R"("s")"},
      {"text", "42", R"("42")"},
      {"text", "-9223372036854775808", R"("-9223372036854775808")"},
      {"text", "18446744073709551615", R"("18446744073709551615")"},
      // An integer gives its digits as written, wherever 64 bits end.
      {"text", "-0", R"("-0")"},
      {"text", "100000000000000000000", R"("100000000000000000000")"},
      {"text", "-9223372036854775809", R"("-9223372036854775809")"},
      {"text", "123456789012345678901234567890", R"("123456789012345678901234567890")"},
      {"text", "1.5", R"("1.5")"},
      {"text", "0.1", R"("0.1")"},
      {"text", "1e2", R"("100")"},
      {"text", "true", R"("true")"},
      {"text", "false", R"("false")"},
      {"text", "null", "EJSONConvertError: Cannot convert data from Null value"},
      {"text", "[]", "EJSONConvertError: Cannot convert data from Array value"},
      {"text", "{}", "EJSONConvertError: Cannot convert data from Object value"},

      {"number", R"("-12")", "-12"},
      {"number", R"("1.5")", R"(EJSONConvertError: "1.5" is an invalid integer)"},
      {"number", R"("")", R"(EJSONConvertError: "" is an invalid integer)"},
      {"number", R"("2147483648")", R"(EJSONConvertError: "2147483648" is an invalid integer)"},
      {"number", "2147483647", "2147483647"},
      {"number", "-2147483648", "-2147483648"},
      {"number", "2147483648",
       R"(EJSONConvertError: "2147483648" is out of the range of a 32-bit integer)"},
      {"number", "-2147483649",
       R"(EJSONConvertError: "-2147483649" is out of the range of a 32-bit integer)"},
      {"number", "18446744073709551615",
       R"(EJSONConvertError: "18446744073709551615" is out of the range of a 32-bit integer)"},
      {"number", "-0", "0"},
      {"number", "100000000000000000000",
       R"(EJSONConvertError: "100000000000000000000" is out of the range of a 32-bit integer)"},
      {"number", "2.5", "2"},
      {"number", "3.5", "4"},
      {"number", "-2.5", "-2"},
      {"number", "2.5001", "3"},
      {"number", "-0.4", "0"},
      {"number", "2147483647.4", "2147483647"},
      {"number", "2147483647.5",
       R"(EJSONConvertError: "2147483647.5" is out of the range of a 32-bit integer)"},
      {"number", "1e10", R"(EJSONConvertError: "1e+10" is out of the range of a 32-bit integer)"},
      {"number", "true", "1"},
      {"number", "false", "0"},
      {"number", "null", "EJSONConvertError: Cannot convert data from Null value"},
      {"number", "[1]", "EJSONConvertError: Cannot convert data from Array value"},
      {"number", "{}", "EJSONConvertError: Cannot convert data from Object value"},

      {"list", R"("a\r\nb")", R"(["a", "b"])"},
      {"list", R"("")", "[]"},
      {"list", R"(["x", "y"])", R"(["x", "y"])"},
      {"list", "[]", "[]"},
      {"list", R"(["x", 1])",
       R"(EJSONRTTI:  : Array element 1 is not a valid type for a stringlist item: "jtNumber")"},
      {"list", R"({"Strings": ["p", "q"]})", R"(["p", "q"])"},
      {"list", R"({"a": null, "b": {"c": 1}})", R"(["a", "b"])"},
      {"list", "{}", "[]"},
      {"list", R"({"Strings": "p"})",
       R"(EJSONRTTI:  : Object Element Strings is not a valid type for a stringlist object: "jtString")"},
      {"list", R"({"a": null, "b": []})",
       R"(EJSONRTTI:  : Object Element b is not a valid type for a stringlist object: "jtArray")"},
      {"list", "1", R"(EJSONRTTI:  : Unsupported JSON type for stringlists: "jtNumber")"},
      {"list", "1.5", R"(EJSONRTTI:  : Unsupported JSON type for stringlists: "jtNumber")"},
      {"list", "true", R"(EJSONRTTI:  : Unsupported JSON type for stringlists: "jtBoolean")"},
      {"list", "null", R"(EJSONRTTI:  : Unsupported JSON type for stringlists: "jtNull")"},

      {"lines", "[]", "[]"},
      {"lines", "[{}]", R"([{ "name" : "", "count" : 0 }])"},
      {"lines", R"([{"name": "a", "count": 2}, {"name": "b", "other": 1}])",
       R"([{ "name" : "a", "count" : 2 }, { "name" : "b", "count" : 0 }])"},
      {"lines", R"({"Items": [{"name": "i"}], "more": 1})", R"([{ "name" : "i", "count" : 0 }])"},
      {"lines", R"([{}, 1])",
       R"(EJSONRTTI:  : Array element 1 is not a valid type for a collection item: "jtNumber")"},
      {"lines", R"([[]])",
       R"(EJSONRTTI:  : Array element 0 is not a valid type for a collection item: "jtArray")"},
      {"lines", "{}", R"(EJSONRTTI:  : Unsupported JSON type for collections: "jtObject")"},
      {"lines", R"({"Items": {}})",
       R"(EJSONRTTI:  : Unsupported JSON type for collections: "jtObject")"},
      {"lines", R"("s")", R"(EJSONRTTI:  : Unsupported JSON type for collections: "jtString")"},
      {"lines", "1", R"(EJSONRTTI:  : Unsupported JSON type for collections: "jtNumber")"},
      {"lines", "1.5", R"(EJSONRTTI:  : Unsupported JSON type for collections: "jtNumber")"},
      {"lines", "false", R"(EJSONRTTI:  : Unsupported JSON type for collections: "jtBoolean")"},
      {"lines", "null", R"(EJSONRTTI:  : Unsupported JSON type for collections: "jtNull")"},

      {"address", R"({"street": "new", "zip": "75"})", R"({ "street" : "new", "zip" : 75 })"},
      {"address", "{}", R"({ "street" : "old", "zip" : 0 })"},
      {"address", R"("s")", R"({ "street" : "old", "zip" : 0 })"},
      {"address", "1", R"({ "street" : "old", "zip" : 0 })"},
      {"address", "1.5", R"({ "street" : "old", "zip" : 0 })"},
      {"address", "true", R"({ "street" : "old", "zip" : 0 })"},
      {"address", "null", R"({ "street" : "old", "zip" : 0 })"},
      {"address", R"([{"street": "new"}])", R"({ "street" : "old", "zip" : 0 })"},

      {"note", R"({"street": "new"})", "null"},
      {"note", R"("s")", "null"},
      {"note", "1", R"(EJSONRTTI:  : Unsupported JSON type for object property: "jtNumber")"},
      {"note", "1.5", R"(EJSONRTTI:  : Unsupported JSON type for object property: "jtNumber")"},
      {"note", "true", R"(EJSONRTTI:  : Unsupported JSON type for object property: "jtBoolean")"},
      {"note", "null", R"(EJSONRTTI:  : Unsupported JSON type for object property: "jtNull")"},
      {"note", "[]", R"(EJSONRTTI:  : Unsupported JSON type for object property: "jtArray")"},
  };
  // A fresh TKinds per case, so each case starts from the defaults in kDefaultKinds and no case
  // sees another's result.
  for (const auto& c : cases) {
    TKinds kinds;
    // Wraps the value under its member name: member "number" with json "1.5" becomes {"number":
    // 1.5}.
    const std::string body = "{\"" + std::string(c.member) + "\": " + c.json + "}";

    // ErrorOf gives the raised exception as "Class: message" and empty text when nothing is
    // raised; a load that does not raise must also answer true.
    const std::string error = ErrorOf([&] { EXPECT_TRUE(kinds.LoadFromJSON(body)); });

    // A taken load is judged by the member as written afterwards, a refused one by the error text
    // alone.
    EXPECT_EQ(error.empty() ? MemberText(kinds, c.member) : error, c.expected) << body;
  }
}

TEST(TjsonPersistentLoad, TopLevelValueMustBeAnObject) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", ""},
      {" {}  and more", ""},
      {"[]", R"(EJSONRTTI:  : JSON array cannot be streamed to object of class "TKinds")"},
      {R"("text")", R"(EJSONRTTI:  : Cannot destream object from JSON data of type "jtString")"},
      {"12", R"(EJSONRTTI:  : Cannot destream object from JSON data of type "jtNumber")"},
      {"true", R"(EJSONRTTI:  : Cannot destream object from JSON data of type "jtBoolean")"},
      {"null", R"(EJSONRTTI:  : Cannot destream object from JSON data of type "jtNull")"},
      {"", "EJSONParserError: Unexpected EOF encountered."},
      {"  ", "EJSONParserError: Unexpected EOF encountered."},
      {R"({"text": "a", "text": "b"})", R"(EJSONParserError: Duplicate object member: "text")"},
      {R"({"a\n[x]\u0085": 1, "a\n[x]\u0085": 2})",
       R"(EJSONParserError: Duplicate object member: "a\u000A[x]\u0085")"},
  };
  for (const auto& c : cases) {
    TKinds kinds;

    // The result of LoadFromJSON is ignored here; only whether it raised, and with what, is
    // checked.
    const std::string error = ErrorOf([&] { kinds.LoadFromJSON(c.body); });

    EXPECT_EQ(error, c.error) << c.body;
    // An accepted "{}" changes nothing, so the object still writes exactly the defaults.
    if (error.empty()) {
      EXPECT_EQ(kinds.AsJSONString(), kDefaultKinds) << c.body;
    }
  }
}

// Member names match with case: "TEXT", "Number" and "Street" are skipped like unknown members,
// whose nested arrays and objects are skipped whole, while the exact names "id" and "zip" are
// read.
TEST(TjsonPersistentLoad, MatchesNamesWithCaseAndSkipsUnknownMembers) {
  TKinds kinds;

  kinds.LoadFromJSON(R"({"TEXT": "x", "Number": 1, "unknown": [1, {"deep": null}], )"
                     R"("address": {"Street": "y", "zip": 9}, "id": "i"})");

  EXPECT_EQ(kinds.text, "old");
  EXPECT_EQ(kinds.number, 7);
  EXPECT_EQ(kinds.id, "i");
  EXPECT_EQ(kinds.address->street, "old");
  EXPECT_EQ(kinds.address->zip, 9);
  EXPECT_EQ(kinds.list.Lines(), Lines{"old"});
}

// Members are restored in the order met and nothing is undone on failure: "text" is already
// changed when "number" raises on null, and "list", which comes after, keeps its seeded "old".
TEST(TjsonPersistentLoad, FailureKeepsWhatWasFilledBefore) {
  TKinds kinds;

  EXPECT_THROW(kinds.LoadFromJSON(R"({"text": "new", "number": null, "list": ["x"]})"),
               EJSONConvertError);

  EXPECT_EQ(kinds.text, "new");
  EXPECT_EQ(kinds.list.Lines(), Lines{"old"});
}

// The same messages written property by property, without the value tree.
class TKindsWrittenDirectly final : public TKinds {
 protected:
  // Makes AsJSONString write through WritePublishedJSON instead of building a value tree first;
  // both writers must give the same text, which the two write tests check with one template.
  std::string WriteJSONText() override { return WritePublishedJSON(); }
};

class TNothing : public TjsonPersistent {
 public:
  DRAVIK_CLASS_NAME(TNothing)
};

class TNothingWrittenDirectly final : public TNothing {
 protected:
  std::string WriteJSONText() override { return WritePublishedJSON(); }
};

// Runs the same write checks on either writer, so any difference between the value tree and direct
// writing shows as a failure.
template <class T>
void ExpectKindsWritten() {
  T kinds;
  EXPECT_EQ(kinds.AsJSONString(), kDefaultKinds);

  kinds.id = "a\"/\x01\xd0\x9a";
  kinds.list.Clear();
  kinds.lines.Clear();
  // An emptied object slot writes as null, and a filled one writes as a full object, even when its
  // own values are still the defaults.
  kinds.address.reset();
  kinds.note = std::make_unique<TAddress>();
  kinds.note->zip = -3;

  EXPECT_EQ(kinds.AsJSONString(),
            "{ \"id\" : \"a\\\"/\\u0001\xd0\x9a\", "
            R"("text" : "old", "number" : 7, "list" : [], "lines" : [], "address" : null, )"
            R"("note" : { "street" : "old", "zip" : -3 } })");

  kinds.list.Add("x");
  kinds.list.Add("");
  // The lowest 32-bit value is written with all its digits, and an added item otherwise keeps its
  // defaults.
  kinds.lines.Add().count = std::numeric_limits<std::int32_t>::min();
  kinds.lines.Add().name = "b";
  // Only the fragment is checked, as the rest of the text was compared above.
  EXPECT_NE(kinds.AsJSONString().find(R"("list" : ["x", ""], "lines" : [{ "name" : "", )"
                                      R"("count" : -2147483648 }, { "name" : "b", "count" : 0 }])"),
            std::string::npos)
      << kinds.AsJSONString();
}

TEST(TjsonPersistentWrite, WritesBaseFirstEmptySlotAsNullEmptyListAsArray) {
  ExpectKindsWritten<TKinds>();
  EXPECT_EQ(TNothing().AsJSONString(), "{}");
}

TEST(TjsonPersistentWrite, WritingDirectlyGivesTheTextOfTheValueTree) {
  ExpectKindsWritten<TKindsWrittenDirectly>();
  EXPECT_EQ(TNothingWrittenDirectly().AsJSONString(), "{}");
}

// Replaces "text" by a number and drops every "zip", nested objects included.
class TKindsStreamHook final : public TKinds {
 protected:
  // The top-level object's hook sees every property, nested ones included, after its value is
  // built: assigning replaces the value, and resetting it leaves the member out, which is why
  // address loses "zip".
  void StreamProperty(TjsonPersistent&, const TjsonProperty& property,
                      std::optional<TJsonValue>& value) override {
    if (property.Name() == "text") value = TJsonValue::Integer(1);
    if (property.Name() == "zip") value.reset();
  }
};

TEST(TjsonPersistentWrite, StreamPropertyReplacesOrDropsMembers) {
  TKindsStreamHook kinds;
  // Emptying the collection makes "lines" write as [] and keeps the expected text to the members
  // the hook touches.
  kinds.lines.Clear();

  EXPECT_EQ(kinds.AsJSONString(),
            R"({ "id" : "", "text" : 1, "number" : 7, "list" : ["old"], "lines" : [], )"
            R"("address" : { "street" : "old" }, "note" : null })");
}

// ---------------------------------------------------------------------------------------
// Hooks: a node whose own hooks record every call, with the receiver.

class TNode : public TjsonPersistent {
 public:
  // Every hook records its receiver and the name of the object it was called for, so the test can
  // tell which object's hooks ran and for which object.
  DRAVIK_CLASS_NAME(TNode)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TjsonPersistent::Publish(visitor);
    visitor.Text("name", name);
    visitor.Object("child", child);
    visitor.Collection("items", items);
  }
  std::string name;
  std::unique_ptr<TNode> child;
  TjsonCollection<TNode> items;

  // (receiver, hook and what it was called for)
  std::vector<std::pair<const TNode*, std::string>> calls;

 protected:
  // BeforeRestore sees the object before any member is read, so its name is still the value from
  // before the load; AfterRestore sees it after all of them.
  void BeforeRestoreObject(TjsonPersistent& object, const TJsonValue& json) override {
    Record("BeforeRestore", object, json.AsJSONString());
  }
  void AfterRestoreObject(TjsonPersistent& object, const TJsonValue&) override {
    Record("AfterRestore", object, "");
  }
  void RestorePropertyValue(TjsonPersistent& object, const TjsonProperty& property,
                            const TJsonValue&, bool&) override {
    Record("Restore", object, std::string(property.Name()));
  }
  void BeforeStreamObject(TjsonPersistent& object, TJsonValue&) override {
    Record("BeforeStream", object, "");
  }
  void AfterStreamObject(TjsonPersistent& object, TJsonValue& json) override {
    Record("AfterStream", object, json.AsJSONString());
  }
  void StreamProperty(TjsonPersistent& object, const TjsonProperty& property,
                      std::optional<TJsonValue>&) override {
    Record("Stream", object, std::string(property.Name()));
  }

 private:
  // The dynamic_cast to a reference raises std::bad_cast if a hook is ever called for an object
  // that is not a TNode.
  void Record(const char* hook, TjsonPersistent& object, const std::string& detail) {
    const auto& node = dynamic_cast<TNode&>(object);
    calls.emplace_back(this, std::string(hook) + " " + node.name + " " + detail);
  }
};

// The child is created up front because a load fills an existing object but does not create one
// for an empty slot.
TEST(TjsonPersistentHooks, FireForNestedObjectsAndItemsOnTheTopLevelObject) {
  TNode root;
  root.name = "root";
  root.child = std::make_unique<TNode>();

  root.LoadFromJSON(R"({"name": "root", "child": {"name": "c"}, "items": [{"name": "i"}]})");
  // A copy of the load calls is kept and the list cleared, so the write below records on its own.
  const auto loadCalls = root.calls;
  root.calls.clear();
  root.AsJSONString();

  // Items are created by the load, so their BeforeRestore shows an empty name; a nested object is
  // restored inside its parent's Restore call, and the parent's AfterRestore comes last.
  const std::vector<std::string> expectedLoad = {
      R"(BeforeRestore root { "name" : "root", "child" : { "name" : "c" }, "items" : [{ "name" : "i" }] })",
      "Restore root name",
      "Restore root child",
      R"(BeforeRestore  { "name" : "c" })",
      "Restore  name",
      "AfterRestore c ",
      "Restore root items",
      R"(BeforeRestore  { "name" : "i" })",
      "Restore  name",
      "AfterRestore i ",
      "AfterRestore root ",
  };
  // A nested object is streamed whole before the parent's Stream call for that property, and each
  // AfterStream receives the finished value of its object.
  const std::vector<std::string> expectedWrite = {
      "BeforeStream root ",
      "Stream root name",
      "BeforeStream c ",
      "Stream c name",
      "Stream c child",
      "Stream c items",
      R"(AfterStream c { "name" : "c", "child" : null, "items" : [] })",
      "Stream root child",
      "BeforeStream i ",
      "Stream i name",
      "Stream i child",
      "Stream i items",
      R"(AfterStream i { "name" : "i", "child" : null, "items" : [] })",
      "Stream root items",
      R"(AfterStream root { "name" : "root", "child" : { "name" : "c", "child" : null, "items" : [] }, )"
      R"("items" : [{ "name" : "i", "child" : null, "items" : [] }] })",
  };
  // The same check for both phases: every call must have run on root, whatever object it was for.
  for (const auto& [calls, expected] :
       {std::pair(loadCalls, expectedLoad), std::pair(root.calls, expectedWrite)}) {
    std::vector<std::string> texts;
    for (const auto& [receiver, text] : calls) {
      EXPECT_EQ(receiver, &root) << text;
      texts.push_back(text);
    }
    EXPECT_EQ(texts, expected);
  }
  // The nested nodes' own hooks are never called; only the top-level object's hooks fire.
  EXPECT_TRUE(root.child->calls.empty());
  EXPECT_TRUE(root.items[0].calls.empty());
}

// ---------------------------------------------------------------------------------------
// The shape of the API requests: a strict request with required keys and unknown members
// refused at every depth (a key checker in BeforeRestoreObject), "@type" read as "_type", a
// nested object whose class a restore hook chooses from its first member, and a restore hook
// that tells null from a missing member.

DRAVIK_EXCEPTION(ESampleAbort, Exception);

// The required member names of a class, checked without case.
class ISampleRequiredKeys {
 public:
  // Lets BeforeRestoreObject ask any object being restored for its required names without knowing
  // its class.
  virtual ~ISampleRequiredKeys() = default;
  virtual std::span<const std::string_view> RequiredKeys() const = 0;
};

class TSampleProvider : public TjsonPersistent, public ISampleRequiredKeys {
 public:
  DRAVIK_CLASS_NAME(TSampleProvider)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TjsonPersistent::Publish(visitor);
    visitor.Text("providerName", providerName);
    visitor.Int32("providerType", providerType);
  }
  // The span refers to a static constexpr array, so it stays valid for as long as the program
  // runs.
  std::span<const std::string_view> RequiredKeys() const override { return kRequired; }
  std::string providerName;
  std::int32_t providerType = 0;

 private:
  static constexpr std::array<std::string_view, 1> kRequired = {"providerName"};
};

class TSampleSigned : public TjsonPersistent, public ISampleRequiredKeys {
 public:
  DRAVIK_CLASS_NAME(TSampleSigned)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TjsonPersistent::Publish(visitor);
    visitor.Text("signType", signType);
    visitor.Text("data", data);
  }
  std::span<const std::string_view> RequiredKeys() const override { return kRequired; }
  std::string signType;
  std::string data;

 private:
  static constexpr std::array<std::string_view, 1> kRequired = {"data"};
};

// "_type" is the first published member; the request's restore hook reads the first member of the
// incoming container to choose which subclass to create.
class TSampleContainer : public TjsonPersistent {
 public:
  DRAVIK_CLASS_NAME(TSampleContainer)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TjsonPersistent::Publish(visitor);
    visitor.Text("_type", type);
  }
  std::string type;
};

class TSampleFileContainer final : public TSampleContainer {
 public:
  DRAVIK_CLASS_NAME(TSampleFileContainer)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TSampleContainer::Publish(visitor);
    visitor.Text("keyFile", keyFile);
  }
  std::string keyFile;
};

class TSampleNamedContainer final : public TSampleContainer {
 public:
  DRAVIK_CLASS_NAME(TSampleNamedContainer)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TSampleContainer::Publish(visitor);
    visitor.Text("containerName", containerName);
  }
  std::string containerName;
};

class TSampleRequest final : public TjsonPersistent, public ISampleRequiredKeys {
 public:
  DRAVIK_CLASS_NAME(TSampleRequest)
  void Publish(TjsonPropertyVisitor& visitor) override {
    TjsonPersistent::Publish(visitor);
    visitor.Object("provider", provider);
    visitor.Collection("signed", signedData);
    visitor.Strings("tags", tags);
    visitor.Text("usage", usage);
    visitor.Object("container", container);
  }
  std::span<const std::string_view> RequiredKeys() const override { return kRequired; }

  // Answers False instead of raising.
  bool LoadFromJSON(std::string_view text) override {
    // The text is rewritten before parsing, so a "@type" member reaches the mapping as "_type"; a
    // raised Exception is kept in failure as "Class: message" and the load answers false.
    try {
      return TjsonPersistent::LoadFromJSON(StringReplaceAll(text, "@type", "_type"));
    } catch (const Exception& e) {
      failure = std::string(e.ClassName()) + ": " + e.Message();
      return false;
    }
  }

  // Created up front so the provider's members can be filled; the container stays null until the
  // restore hook picks a class.
  std::unique_ptr<TSampleProvider> provider = std::make_unique<TSampleProvider>();
  TjsonCollection<TSampleSigned> signedData;
  TjsonStringList tags;
  // "unset" tells a missing member apart from null, which gives "DEFAULT_USAGE", and from "",
  // which is kept.
  std::string usage = "unset";
  std::unique_ptr<TSampleContainer> container;
  // Empty when the last load was taken; a test checks that taken and an empty failure always
  // agree.
  std::string failure;

 protected:
  // Runs for every object being restored, the request itself, the provider, each signed item and
  // the chosen container, before any of its members is read. Required names are checked first,
  // without case, so "PROVIDER" counts as present; then any member the object does not publish is
  // refused. Because the check runs before reading, a refused body leaves the object untouched.
  void BeforeRestoreObject(TjsonPersistent& object, const TJsonValue& json) override {
    if (const auto* required = dynamic_cast<const ISampleRequiredKeys*>(&object)) {
      if (auto missing = TjsonKeyChecker::FirstMissingKey(json, required->RequiredKeys())) {
        throw ESampleAbort("missing " + *missing);
      }
    }
    if (auto unknown = TjsonKeyChecker(object).FirstUnknownMember(json)) {
      throw ESampleAbort("unknown " + *unknown);
    }
  }

  void RestorePropertyValue(TjsonPersistent& object, const TjsonProperty& property,
                            const TJsonValue& value, bool& handled) override {
    // Only the request's own properties are handled here; nested objects fall through to the
    // default restore.
    if (&object != this) return;
    // Marking it handled skips the default restore, which would raise on null for a text, as
    // "Cannot convert data from Null value" in the first table shows.
    if (property.Name() == "usage" && value.IsNull()) {
      usage = "DEFAULT_USAGE";
      handled = true;
    }
    // Runs before the default restore of "container", which then fills whatever object is set
    // here. The class comes from the first member's value, compared without case, so
    // "namedcontainer" matches. If neither name matches, for example when "keyFile" comes first or
    // the type is "Other", the container stays null and nothing in it is read. An earlier
    // container is always dropped first.
    if (property.Name() == "container") {
      container.reset();
      // An object with no members, or a non-object, has no first member to read a type from, so it
      // is refused.
      if (!value.IsObject() || value.Members().empty()) throw ESampleAbort("bad container");
      const std::string type = value.Members().front().value.AsText();
      if (SameText(type, "FileContainer")) container = std::make_unique<TSampleFileContainer>();
      if (SameText(type, "NamedContainer")) container = std::make_unique<TSampleNamedContainer>();
    }
  }

 private:
  static constexpr std::array<std::string_view, 1> kRequired = {"provider"};
};

TEST(TjsonPersistentRequestShape, StrictKeysHooksAndChosenClasses) {
  // What the request writes from "tags" on when the body sets none of these members.
  constexpr const char* kPlain = R"("tags" : [], "usage" : "unset", "container" : null)";
  const struct {
    const char* body;
    const char* failure;  // "" when the body is taken
    const char* written;  // the request's members from "tags" on, when taken
  } cases[] = {
      {R"({"provider": {"providerName": "p"}})", "", kPlain},
      {R"({"provider": {"providerName": "p"}, "usage": null, "tags": "a\r\nb"})", "",
       R"("tags" : ["a", "b"], "usage" : "DEFAULT_USAGE", "container" : null)"},
      {R"({"provider": {"providerName": "p"}, "usage": ""})", "",
       R"("tags" : [], "usage" : "", "container" : null)"},
      {R"({"provider": {"providerName": "p"}, )"
       R"("container": {"@type": "namedcontainer", "containerName": "n"}})",
       "",
       R"("tags" : [], "usage" : "unset", )"
       R"("container" : { "_type" : "namedcontainer", "containerName" : "n" })"},
      {R"({"provider": {"providerName": "p"}, )"
       R"("container": {"keyFile": "k", "_type": "FileContainer"}})",
       "", kPlain},
      {R"({"provider": {"providerName": "p"}, "container": {"_type": "Other"}})", "", kPlain},
      {R"({"provider": {"providerName": "p"}, )"
       R"("container": {"_type": "FileContainer", "containerName": "n"}})",
       "ESampleAbort: unknown containerName", ""},
      {R"({"provider": {"providerName": "p"}, "container": {}})", "ESampleAbort: bad container",
       ""},
      {R"({})", "ESampleAbort: missing provider", ""},
      {R"({"provider": {"providerName": "p"}, "extra": 1})", "ESampleAbort: unknown extra", ""},
      {R"({"provider": {"providerName": "p", "other": 1}})", "ESampleAbort: unknown other", ""},
      {R"({"provider": {"providertype": 1}})", "ESampleAbort: missing providerName", ""},
      {R"({"provider": {"providerName": "p"}, "signed": [{"data": "d"}, {"signType": "s"}]})",
       "ESampleAbort: missing data", ""},
      {R"({"provider": {"providerName": "p"}, "signed": [{"data": "d", "sign": "e"}]})",
       "ESampleAbort: unknown sign", ""},
  };
  for (const auto& c : cases) {
    TSampleRequest request;

    const bool taken = request.LoadFromJSON(c.body);

    EXPECT_EQ(request.failure, c.failure) << c.body;
    EXPECT_EQ(taken, request.failure.empty()) << c.body;
    if (!taken) continue;
    EXPECT_EQ(request.provider->providerName, "p") << c.body;
    const std::string json = request.AsJSONString();
    // Starts at "tags" so the provider and signed members, which do not change between cases, are
    // left out of the comparison.
    const std::size_t start = json.find("\"tags\"");
    ASSERT_NE(start, std::string::npos) << json;
    // The last two characters are the request's closing " }", so the substring ends at the last
    // member: for the first case it is exactly kPlain.
    EXPECT_EQ(json.substr(start, json.size() - start - 2), c.written) << c.body;
  }
}

// The required check passes for "PROVIDER", "Usage" and "DATA", but reading matches names with
// case, so the provider keeps its empty name, usage stays "unset" because the hook never sees a
// null, and the item's data stays empty.
TEST(TjsonPersistentRequestShape, KeysInAnotherCaseCountAsPresentButAreNotRead) {
  TSampleRequest request;

  ASSERT_TRUE(request.LoadFromJSON(
      R"({"PROVIDER": {"providerName": "p"}, "Usage": null, "signed": [{"DATA": "d"}]})"))
      << request.failure;

  EXPECT_EQ(request.provider->providerName, "");
  EXPECT_EQ(request.usage, "unset");
  ASSERT_EQ(request.signedData.Count(), 1);
  EXPECT_EQ(request.signedData[0].data, "");
}

TEST(TjsonPersistentRequestShape, RestoreHookCreatesTheNestedObjectWhichIsThenFilled) {
  TSampleRequest request;
  // A container set beforehand is dropped by the hook, which then creates the class named in the
  // body.
  request.container = std::make_unique<TSampleNamedContainer>();

  ASSERT_TRUE(
      request.LoadFromJSON(R"({"provider": {"providerName": "p", "providerType": 75}, )"
                           R"("signed": [{"data": "d1", "signType": "CMS"}, {"data": "d2"}], )"
                           R"("container": {"_type": "FileContainer", "keyFile": "/k"}})"))
      << request.failure;

  const auto* file = dynamic_cast<const TSampleFileContainer*>(request.container.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->type, "FileContainer");
  EXPECT_EQ(file->keyFile, "/k");
  // The nested provider and the collection items are filled after the checks on them pass.
  EXPECT_EQ(request.provider->providerType, 75);
  ASSERT_EQ(request.signedData.Count(), 2);
  EXPECT_EQ(request.signedData[0].signType, "CMS");
  EXPECT_EQ(request.signedData[1].data, "d2");
}

// ---------------------------------------------------------------------------------------
// Trace records

class TMemorySink final : public ITraceRecordSink {
 public:
  // Always active, so every trace record lands in records as its first line followed by its
  // details.
  bool IsActive() const override { return true; }
  void WriteRecord(std::string_view firstLine, std::string_view details) override {
    records.push_back(std::string(firstLine) + std::string(details));
  }
  std::string CurrentLogFile() const override { return "memory.log"; }

  std::vector<std::string> records;
};

// Installs a logger on a memory sink as HostLoger for the test's duration.
class TjsonPersistentTrace : public ::testing::Test {
 protected:
  // HostLoger is swapped atomically and the previous logger restored in TearDown, so other tests
  // keep their logger.
  void SetUp() override { previous_ = HostLoger.exchange(&loger_); }
  void TearDown() override { HostLoger.store(previous_); }

  // sink_ and clock_ are declared before loger_, so they are constructed before loger_ takes its
  // references to them.
  TMemorySink sink_;
  TManualClock clock_;
  THostLoger loger_{sink_, clock_};
  THostLoger* previous_ = nullptr;
};

// A failing load and a taken one each write a start and an end record, and writing adds two more:
// six in all.
TEST_F(TjsonPersistentTrace, FailedLoadEndsWithResultFalseAndWritingWithItsText) {
  TKinds kinds;

  EXPECT_THROW(kinds.LoadFromJSON("[]"), EJSONRTTI);
  kinds.LoadFromJSON("{}");
  const std::string json = kinds.AsJSONString();

  ASSERT_EQ(sink_.records.size(), 6u);
  // Checks that a record names the class and the object's address in its trace id, names the
  // function with its phase in the data id, and has the given details after the first CRLF.
  const auto expect = [&](std::size_t index, std::string_view dataId, std::string_view details) {
    const std::string& record = sink_.records[index];
    EXPECT_NE(record.find("[TraceID: TKinds(0x"), std::string::npos) << record;
    EXPECT_NE(record.find("[DataID: " + std::string(dataId) + "]"), std::string::npos) << record;
    EXPECT_EQ(record.substr(record.find("\r\n") + 2), details) << record;
  };
  expect(0, "StartExecFunction LoadFromJSON", "");
  // The raising load still ends with a record that gives its result as FALSE.
  expect(1, "EndExecFunction LoadFromJSON", "Result: FALSE\r\n");
  expect(3, "EndExecFunction LoadFromJSON", "Result: TRUE\r\n");
  expect(4, "StartExecFunction AsJSONString", "");
  // The end record of AsJSONString carries the written text itself.
  expect(5, "EndExecFunction AsJSONString", "Result: " + json + "\r\n");
}

}  // namespace
}  // namespace dravik
